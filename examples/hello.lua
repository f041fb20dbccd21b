-- Builds a small scene, makes a weight map on it through the host and shows
-- what the plug-in logs when its commands run.
local grid = host.grid("floor", 8, 8, 8, 8)
host.select(grid)
local status, ret = host.run("CreateWeightMap", "", grid:fullname(), "Weights", "", false)
print(("CreateWeightMap -> status %d, map %s"):format(status, tostring(ret[1])))
print("weights: " .. #host.weights(ret[1]) .. " values")
