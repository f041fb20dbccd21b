-- Mixes two live maps of one grid: a proximity map (distance to a ball) and
-- an expression map (a wave over the grid), in each of the mix modes, then
-- holds the mix while the ball moves on. Each page is first built without its
-- property, which logs that page's "Operator ... not found!" line once.
local grid = host.grid("floor", 8, 8, 16, 16)
local ball = host.sphere("ball", 0.5, 12, 6)
host.transform(ball, {t = {-2, 0, 0}})

-- Makes a weight map on the grid, selects it and runs an apply command on it;
-- the command puts its property, named after the map, on the map's cluster.
local function apply(command, mapName, kind)
  local _, made = host.run("CreateWeightMap", "", grid, mapName)
  local map = made[1]
  host.clear_selection()
  host.select(map)
  local status = host.run(command)
  assert(status == 0, command .. " failed: " .. status)
  local prop = host.find(map:parent():fullname() .. "." .. mapName .. "_" .. kind)
  assert(prop and prop:valid(), "no property on " .. map:fullname())
  return map, prop
end

local near, nearProp = apply("Korvane_kqProximityMapApplyCmd", "Near", "ProximityMap")
host.run("Korvane_kqProximityMapAddConnexionCmd", nearProp, ball)
host.set(nearProp, "Far", 4)

local wave, waveProp = apply("Korvane_kqExpressionMapApplyCmd", "Wave", "ExpressionMap")
host.set(waveProp, "Expression", "math.sin(x * 1.5) * math.cos(z * 1.5)")

local mix, mixProp = apply("Korvane_kqMixMapApplyCmd", "Blend", "MixMap")
host.run("Korvane_kqMixMapAddConnexionCmd", mixProp, near:fullname() .. "," .. wave:fullname())
-- The wave counts three times as much as the proximity in the average.
host.set(mixProp, "Factor_1", 3)

local function summary(map)
  local w = host.weights(map)
  local lo, hi, sum = math.huge, -math.huge, 0
  for _, x in ipairs(w) do
    lo, hi, sum = math.min(lo, x), math.max(hi, x), sum + x
  end
  return ("min %.3f  max %.3f  mean %.3f"):format(lo, hi, sum / #w)
end

local modes = {{1, "average"}, {2, "additive"}, {3, "maximum"}}
for _, m in ipairs(modes) do
  host.set(mixProp, "OpMode", m[1])
  host.evaluate()
  print(("%-9s %s"):format(m[2], summary(mix)))
end

-- Additive, clamped to [0, 1] after every step.
host.set(mixProp, "OpMode", 2)
host.set(mixProp, "OpWeightPostProcess", 1)
host.evaluate()
print(("%-9s %s"):format("clamped", summary(mix)))

-- Hold keeps the last live result while the ball moves away.
host.set(mixProp, "OpMode", 0)
local held = summary(mix)
host.transform(ball, {t = {2, 0, 0}})
host.evaluate()
print(("proximity now %s"):format(summary(near)))
print(("held mix      %s"):format(summary(mix)))
assert(summary(mix) == held, "Hold must keep the last live result")
