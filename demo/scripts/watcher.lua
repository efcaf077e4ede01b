-- Reacts to every new temperature reading (a trap on the tag posts an event):
-- raises demo.alarm above the limit, clears it one degree below, and writes
-- both transitions to the event log. Argument: the limit (default 25).
local limit = tonumber((...)) or 25

rtdbSet("demo.alarm", "0")
rtdbSet("demo.alarms", "0")
rtdbTrap("demo.temperature", "demo.temperature.changed")
eventFilter("demo.temperature.changed")

local alarm = false
local count = 0
while true do
    local _, value = eventWait()
    local t = tonumber(value)
    if t and not alarm and t > limit then
        alarm = true
        count = count + 1
        rtdbSet("demo.alarm", "1")
        rtdbSet("demo.alarms", tostring(count))
        gwlog(4, string.format("temperature %.2f above %.1f: alarm raised", t, limit))
    elseif t and alarm and t < limit - 1 then
        alarm = false
        rtdbSet("demo.alarm", "0")
        gwlog(4, string.format("temperature %.2f below %.1f: alarm cleared", t, limit - 1))
    end
end
