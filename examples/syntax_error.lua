-- The syntax check refuses this script: line 4 has an assignment without a value.
nLog("this line is fine")
local ok = true
local broken = = 1
