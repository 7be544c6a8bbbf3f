-- A button that says where it was pressed.
local helper = require("helper")
local M = {}

function M.press(label)
  nLog("[LINE] " .. helper.greet("button"))
  return "[" .. label:upper() .. "]"
end

return M
