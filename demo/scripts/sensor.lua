-- Simulated climate sensor: publishes a temperature and a humidity reading
-- into tags on a periodic timer. Argument: the period in seconds (default 2).
local period = tonumber((...)) or 2

timerPeriodic("demo.sensor.tick", period)
eventFilter("demo.sensor.tick")

-- Humidity history through the chronodb plug-in, when it is loaded:
-- a store under <basePath>/1/demo/humidity.
local store
if chronodbCreate then
    local h = chronodbOpen(1, "demo", "humidity")
    if h < 0 and chronodbCreate(1, "demo", "humidity", period * 1000) then
        h = chronodbOpen(1, "demo", "humidity")
    end
    if h >= 0 then store = h end
end

local samples = 0
while true do
    eventWait()
    samples = samples + 1
    -- A slow swing between about 15 and 27 degrees with a little noise.
    local temperature = 21 + 6 * math.sin(samples / 4) + (math.random() - 0.5) * 0.4
    local humidity = 50 + 15 * math.cos(samples / 7) + (math.random() - 0.5)
    rtdbSensorSet("demo.temperature", string.format("%.2f", temperature))
    rtdbSensorSet("demo.humidity", string.format("%.1f", humidity))
    rtdbSet("demo.samples", tostring(samples))
    if store then
        local now = os.time()
        chronodbStore(store, now, 0, 0, 0, samples, humidity)
    end
end
