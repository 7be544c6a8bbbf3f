-- Runs until it is stopped ("recycle", or the toolbar's Stop button), logging once a second.
local n = 0
while true do
  n = n + 1
  nLog("[DATE] [LINE] still running, tick " .. n)
  sys.msleep(1000)
end
