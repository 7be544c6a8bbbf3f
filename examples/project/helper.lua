-- Required by main.lua and by ui/button.lua: loaded once all the same.
nLog("[LINE] helper loaded")

local M = {}
function M.greet(who) return "hello, " .. who end
return M
