-- A short script that logs a few lines and ends by itself.
-- [DATE] and [LINE] become the phone's time and the line number when the toolbar's log
-- prelude is in front of the script; without it nLog prints them as they are.
nLog("[DATE] hello from the phone")
for i = 1, 3 do
  nLog("[DATE] [LINE] step " .. i .. " of 3")
  sys.msleep(500)
end
nLog("[DATE] done")
