-- Installs the demo rule graph (demo/rules.json, one level above this
-- script's directory): the simulated temperature is calibrated and smoothed
-- into the store "demo-temperature", its one-minute average is published as
-- demo.temperature.avg1min, and an alarm is raised in _alarm above 25 C and
-- cleared below it.
if not rulesInstall then
    gwlog(3, "rules.lua: the rules plug-in is not loaded")
    return
end

local source = debug.getinfo(1, "S").source
local dir = source:match("^@(.*)/[^/]*$") or "."
local text
for _, path in ipairs({ dir .. "/../rules.json", dir .. "/rules.json" }) do
    local f = io.open(path, "r")
    if f then
        text = f:read("*a")
        f:close()
        break
    end
end
if not text then
    gwlog(3, "rules.lua: rules.json not found near " .. dir)
    return
end

rulesClear()
if rulesInstall("demo", text) then
    gwlog(5, "rules.lua: demo rule graph installed")
else
    gwlog(3, "rules.lua: demo rule graph failed to install")
end
