-- A script that fails at run time on line 11: the output window shows
-- "运行错误 runtime_error.lua:11: attempt to index a nil value (global 'x')" with the
-- traceback under it; a double-click on that line opens the editor at line 11.
nLog("[DATE] [LINE] starting")

local function report(n)
  nLog("[LINE] step " .. n)
end
report(1)

local y = x.field -- x is nil: this line fails
nLog("never reached " .. tostring(y))
