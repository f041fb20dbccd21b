-- Gradient tools: a gradient map grown from a border row of a grid, a UV set
-- unrolled from it, and hair guides combed along it.
local grid = host.grid("sheet", 8, 8, 16, 16)
local row = {}
for v = 0, 16 do row[#row + 1] = v end           -- the first row of vertices
local root = host.cluster(grid, "pnt", "Root", row)

-- Target, root cluster, curvature map, singular vertices, local maxima, options page.
local status, divisor = host.run("Korvane_kqGradientMapBuildCmd", grid, root, true, true, true, false)
print(("gradient map: status %d, steps %s"):format(status, tostring(divisor)))
local map = host.find("sheet.polymsh.cls.WeightMapCls.GradientWeightMap")
local w = host.weights(map)
print(("  first %.3f  middle %.3f  last %.3f"):format(w[1], w[math.floor(#w / 2) + 1], w[#w]))

-- Map, U shift, normalize, auto shift, root vertex, options page.
status = host.run("Korvane_kqUVFromGradientMapCmd", map, host.double(0), true, true, -1, false)
local uv = host.uvs(grid)
print(("UV set: status %d, %d samples, first (%.3f, %.3f)"):format(status, #uv, uv[1][1], uv[1][2]))

-- Guides on every vertex, combed along the gradient.
local hair = host.hair("fur", grid, nil, {length = 1})
host.run("Korvane_kqGradientMapHairCombApplyCmd", {hair, map})
host.evaluate()
local tip = host.hair_points(hair)[100][14]
print(("hair comb: tip of guide 100 at (%.3f, %.3f, %.3f)"):format(tip[1], tip[2], tip[3]))
host.write_ply(map, "out/gradient.ply")
print("wrote out/gradient.ply")
