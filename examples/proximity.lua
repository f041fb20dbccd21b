-- A proximity map on a floor grid, following a ball that rolls across it.
--
-- The map is applied through its command with the grid selected, the ball is
-- connected through the page's "Add Connexion" button (the pick is scripted),
-- then every frame of 1..24 is evaluated and summarised; the last frame is
-- written as out/proximity.ply, a mesh with vertex colours.

local grid = host.grid("floor", 12, 12, 48, 48)
local ball = host.sphere("ball", 1, 16, 8)

-- The ball rolls along X from one edge of the grid to the other, half sunk in it.
host.play_range(1, 24)
host.transform(ball, {t = {-6, 0.5, -1}}, 1)
host.transform(ball, {t = {6, 0.5, 1}}, 24)

-- Finds an item by name under a scene object (depth first).
local function find_under(item, name)
  for _, child in ipairs(host.children(item)) do
    if child:name() == name then return child end
    local found = find_under(child, name)
    if found then return found end
  end
  return nil
end

host.clear_selection()
host.select(grid)
local status = host.run("Korvane_kqProximityMapApplyCmd")
assert(status == 0, "applying the proximity map failed: " .. tostring(status))

local prop = find_under(grid, "ProximityWeightMap_ProximityMap")
assert(prop, "no proximity property on the grid")
local map = host.find(prop:parent():fullname() .. ".ProximityWeightMap")
assert(map, "no proximity weight map on the grid")

-- The apply command opened the page; the user presses "Add Connexion" and picks the ball.
host.open_page(prop)
host.pick(ball)
host.press(prop, "Connect")

-- Within 0.5 of the ball's surface a point gets close to 1; from 3 on, nothing.
host.set(prop, "Near", 0.5)
host.set(prop, "Far", 3)

local function summary(weights)
  local lo, hi, sum, above = math.huge, -math.huge, 0, 0
  for _, w in ipairs(weights) do
    lo = math.min(lo, w)
    hi = math.max(hi, w)
    sum = sum + w
    if w > 0.5 then above = above + 1 end
  end
  return lo, hi, sum / math.max(#weights, 1), above
end

for f = 1, 24 do
  host.frame(f)
  local lo, hi, mean, above = summary(host.weights(map))
  print(("frame %2d  min %.4f  max %.4f  mean %.4f  above 0.5: %d"):format(f, lo, hi, mean, above))
end

host.write_ply(map, "out/proximity.ply")
print("wrote out/proximity.ply")
