-- A project: helper.lua beside this file and ui/button.lua in a subfolder travel with it.
local helper = require("helper")
local button = require "ui.button"

nLog(helper.greet("phone"))
nLog(button.press("ok"))
nLog(button.press(nil)) -- fails in ui/button.lua, line 7
