// Korvane_kqUVFromGradientMapCmd: a UV set laid out over a mesh from a gradient
// weight map. V is the gradient itself; U comes from strips of polygons that climb
// the gradient from the roots (weight 0), the roots side by side along their chain.
#include <algorithm>
#include <vector>

#include "kqAskForParams.h"
#include "kqHelpers.h"
#include "kqLiveMapOp.h"

using namespace XSI;

namespace {

/// The mesh's adjacency, read once through the host into flat tables (offsets and
/// indices), so that the strip walk never asks the host per step.
struct CUVMeshTables {
    LONG lNbVertices = 0;
    LONG lNbPolygons = 0;
    LONG lNbSamples = 0;
    std::vector<LONG> oVtxNbrOffsets, oVtxNbrs;    // neighbour vertices, in the host's order
    std::vector<LONG> oVtxEdgeOffsets, oVtxEdges;  // neighbour edges
    std::vector<LONG> oVtxSmpOffsets, oVtxSmps;    // samples of each vertex
    std::vector<LONG> oEdgeVerts;                  // two per edge
    std::vector<LONG> oEdgePolyOffsets, oEdgePolys;
    std::vector<LONG> oPolyVtxOffsets, oPolyVtxs;
    std::vector<LONG> oPolySmpOffsets, oPolySmps;
    std::vector<LONG> oPolyNbrOffsets, oPolyNbrs;
    std::vector<LONG> oSampleVertex, oSamplePolygon;

    LONG NbrCount(LONG v) const { return oVtxNbrOffsets[v + 1] - oVtxNbrOffsets[v]; }
    const LONG* Nbrs(LONG v) const { return oVtxNbrs.data() + oVtxNbrOffsets[v]; }
};

/// Appends the indices of a component list that lie in [0, count); a stray index is dropped.
template <class TArray>
void AppendIndices(const TArray& items, LONG count, std::vector<LONG>& out) {
    for (LONG i = 0; i < items.GetCount(); ++i) {
        LONG index = items.IndexAt(i);
        if (index >= 0 && index < count) out.push_back(index);
    }
}

void ReadMeshTables(const PolygonMesh& mesh, CUVMeshTables& m) {
    CVertexRefArray vertices = mesh.GetVertices();
    CPolygonFaceRefArray polygons = mesh.GetPolygons();
    CEdgeRefArray edges = mesh.GetEdges();
    m.lNbVertices = vertices.GetCount();
    m.lNbPolygons = polygons.GetCount();
    m.lNbSamples = mesh.GetSamples().GetCount();
    const LONG nbEdges = edges.GetCount();

    m.oVtxNbrOffsets.assign(1, 0);
    m.oVtxEdgeOffsets.assign(1, 0);
    m.oVtxSmpOffsets.assign(1, 0);
    m.oSampleVertex.assign(size_t(m.lNbSamples), -1);
    for (LONG v = 0; v < m.lNbVertices; ++v) {
        Vertex vertex = vertices[v];
        AppendIndices(vertex.GetNeighborVertices(1), m.lNbVertices, m.oVtxNbrs);
        AppendIndices(vertex.GetNeighborEdges(1), nbEdges, m.oVtxEdges);
        const size_t first = m.oVtxSmps.size();
        AppendIndices(vertex.GetSamples(), m.lNbSamples, m.oVtxSmps);
        for (size_t k = first; k < m.oVtxSmps.size(); ++k) m.oSampleVertex[size_t(m.oVtxSmps[k])] = v;
        m.oVtxNbrOffsets.push_back(LONG(m.oVtxNbrs.size()));
        m.oVtxEdgeOffsets.push_back(LONG(m.oVtxEdges.size()));
        m.oVtxSmpOffsets.push_back(LONG(m.oVtxSmps.size()));
    }

    m.oEdgeVerts.assign(size_t(nbEdges) * 2, -1);
    m.oEdgePolyOffsets.assign(1, 0);
    for (LONG e = 0; e < nbEdges; ++e) {
        Edge edge = edges[e];
        CVertexRefArray ends = edge.GetVertices();
        if (ends.GetCount() == 2) {
            m.oEdgeVerts[size_t(e) * 2] = ends.IndexAt(0);
            m.oEdgeVerts[size_t(e) * 2 + 1] = ends.IndexAt(1);
        }
        AppendIndices(edge.GetNeighborPolygons(1), m.lNbPolygons, m.oEdgePolys);
        m.oEdgePolyOffsets.push_back(LONG(m.oEdgePolys.size()));
    }

    m.oPolyVtxOffsets.assign(1, 0);
    m.oPolySmpOffsets.assign(1, 0);
    m.oPolyNbrOffsets.assign(1, 0);
    m.oSamplePolygon.assign(size_t(m.lNbSamples), -1);
    for (LONG p = 0; p < m.lNbPolygons; ++p) {
        PolygonFace polygon = polygons[p];
        AppendIndices(polygon.GetVertices(), m.lNbVertices, m.oPolyVtxs);
        const size_t first = m.oPolySmps.size();
        AppendIndices(polygon.GetSamples(), m.lNbSamples, m.oPolySmps);
        for (size_t k = first; k < m.oPolySmps.size(); ++k) m.oSamplePolygon[size_t(m.oPolySmps[k])] = p;
        AppendIndices(polygon.GetNeighborPolygons(1), m.lNbPolygons, m.oPolyNbrs);
        m.oPolyVtxOffsets.push_back(LONG(m.oPolyVtxs.size()));
        m.oPolySmpOffsets.push_back(LONG(m.oPolySmps.size()));
        m.oPolyNbrOffsets.push_back(LONG(m.oPolyNbrs.size()));
    }
}

/// The strip walk of one run: the flags, the next-row queue and the UV array it fills.
class CUVStripWalk {
    const CUVMeshTables& m;
    const std::vector<double>& W;
    std::vector<double>& oUVs;

public:
    CUVStripWalk(const CUVMeshTables& mesh, const std::vector<double>& weights, std::vector<double>& uvs)
        : m(mesh), W(weights), oUVs(uvs), oUsed(size_t(mesh.lNbVertices), 0), oPlaced(size_t(mesh.lNbPolygons), 0) {
        LONG maxValence = 0;
        for (LONG v = 0; v < m.lNbVertices; ++v) maxValence = std::max(maxValence, m.NbrCount(v));
        // Sized to the largest valence once, so that no strip step allocates.
        oScratchPos.resize(size_t(maxValence));
        oScratchWeight.resize(size_t(maxValence));
    }

    std::vector<short> oUsed;    // one per vertex
    std::vector<short> oPlaced;  // one per polygon
    std::vector<LONG> oNextVtx;  // the next-row queue: vertex, U start, U width
    std::vector<double> oNextU, oNextDu;

    /// Lays the strip from A up through B, and its side strips; gives back the largest
    /// U start among them (at least 1), which the caller tracks for normalising.
    double CreateUVFrom(LONG a, LONG b, double u, double du, long poles) {
        oUsed[size_t(a)] = 1;
        double m1 = 1.0, m2 = 1.0;
        LONG c = Following(a, b);
        while (W[size_t(a)] < W[size_t(b)]) {
            oUsed[size_t(b)] = 1;
            const LONG laid = MovePolyUvs(u, du, a, b, c);

            const LONG* nbrs = m.Nbrs(b);
            const LONG count = m.NbrCount(b);
            const LONG posA = Position(b, a);
            if (posA < 0) break;  // not an edge: the strip cannot go on
            // The next polygon lies on the strip's side: the one that shares with the
            // polygon just laid its edge from b to b's other corner. Taking b's neighbour
            // before a cyclically would wrap round the open fan of a border vertex onto
            // the strip's own next vertex. Nothing laid, nothing on that side to follow.
            c = laid < 0 ? -1 : OtherCornerNextTo(laid, b, a);
            SortNeighbours(b, a);

            LONG chosen = nbrs[oScratchPos[0]];
            if (count == 4) {
                chosen = nbrs[(posA + 2) % 4];
                if (poles > 0) {
                    // The two neighbours besides A and S, in sorted order: heavier first,
                    // neighbour order on a tie.
                    LONG sides[2] = {-1, -1};
                    int found = 0;
                    for (LONG k = 0; k < count && found < 2; ++k) {
                        LONG n = nbrs[oScratchPos[size_t(k)]];
                        if (n != a && n != chosen) sides[found++] = n;
                    }
                    // Read before the nested calls, which reuse the scratch tables.
                    if (sides[0] >= 0 && !oUsed[size_t(sides[0])])
                        m1 = std::max(m1, CreateUVFrom(b, sides[0], u + du, du, poles));
                    if (sides[1] >= 0 && !oUsed[size_t(sides[1])])
                        m2 = std::max(m2, CreateUVFrom(b, sides[1], u + 2 * du, du, poles));
                }
            } else if (count > 4) {
                const double top = oScratchWeight[0];
                for (LONG k = 0; k < count && oScratchWeight[size_t(k)] == top; ++k) {
                    LONG n = nbrs[oScratchPos[size_t(k)]];
                    if (!oUsed[size_t(n)]) {
                        chosen = n;
                        break;
                    }
                }
                ++poles;
                oNextVtx.push_back(b);
                oNextU.push_back(u);
                oNextDu.push_back(du);
            }
            a = b;
            b = chosen;
        }
        return std::max(u, std::max(m1, m2));
    }

    /// Writes the UVs of the polygon on edge (a, b) that holds c: a column between U = u
    /// and u + du. Gives back that polygon, or -1 when there is none (c -1 included).
    LONG MovePolyUvs(double u, double du, LONG a, LONG b, LONG c) {
        LONG polygon = -1;
        if (c < 0) return polygon;
        for (LONG k = m.oVtxEdgeOffsets[b]; k < m.oVtxEdgeOffsets[b + 1] && polygon < 0; ++k) {
            const LONG e = m.oVtxEdges[size_t(k)];
            const LONG e0 = m.oEdgeVerts[size_t(e) * 2], e1 = m.oEdgeVerts[size_t(e) * 2 + 1];
            if (!((e0 == a && e1 == b) || (e0 == b && e1 == a))) continue;
            for (LONG j = m.oEdgePolyOffsets[e]; j < m.oEdgePolyOffsets[e + 1] && polygon < 0; ++j) {
                const LONG p = m.oEdgePolys[size_t(j)];
                for (LONG i = m.oPolyVtxOffsets[p]; i < m.oPolyVtxOffsets[p + 1]; ++i)
                    if (m.oPolyVtxs[size_t(i)] == c) {
                        polygon = p;
                        break;
                    }
            }
        }
        if (polygon < 0) return polygon;
        oPlaced[size_t(polygon)] = 1;
        for (LONG i = m.oPolySmpOffsets[polygon]; i < m.oPolySmpOffsets[polygon + 1]; ++i) {
            const size_t s = size_t(m.oPolySmps[size_t(i)]);
            const LONG v = m.oSampleVertex[s];
            double cu = u, cv = W[size_t(b)];
            if (v == a) cu = u + du, cv = W[size_t(a)];
            else if (v == b) cu = u + du;
            else if (v == c) cv = W[size_t(a)];
            oUVs[s * 3] = cu;
            oUVs[s * 3 + 1] = cv;
        }
        return polygon;
    }

private:
    /// Position of n in v's neighbour list, or -1.
    LONG Position(LONG v, LONG n) const {
        const LONG* nbrs = m.Nbrs(v);
        for (LONG k = 0; k < m.NbrCount(v); ++k)
            if (nbrs[k] == n) return k;
        return -1;
    }

    /// The corner of polygon p next to corner v that is not `other`; -1 when v and
    /// `other` are not adjacent corners of p.
    LONG OtherCornerNextTo(LONG p, LONG v, LONG other) const {
        const LONG first = m.oPolyVtxOffsets[p];
        const LONG n = m.oPolyVtxOffsets[p + 1] - first;
        for (LONG i = 0; i < n; ++i) {
            if (m.oPolyVtxs[size_t(first + i)] != v) continue;
            const LONG prev = m.oPolyVtxs[size_t(first + (i + n - 1) % n)];
            const LONG next = m.oPolyVtxs[size_t(first + (i + 1) % n)];
            if (prev == other) return next;
            if (next == other) return prev;
        }
        return -1;
    }

    /// The neighbour of a that follows b in a's list (cyclically); b itself when b is not one.
    LONG Following(LONG a, LONG b) const {
        const LONG pos = Position(a, b);
        const LONG count = m.NbrCount(a);
        return pos < 0 ? b : m.Nbrs(a)[(pos + 1) % count];
    }

    /// Fills the scratch tables with b's neighbours, `from` weighted -1, heaviest
    /// first; an insertion sort keeps equal weights in neighbour order.
    void SortNeighbours(LONG b, LONG from) {
        const LONG* nbrs = m.Nbrs(b);
        const LONG count = m.NbrCount(b);
        for (LONG k = 0; k < count; ++k) {
            const double w = nbrs[k] == from ? -1.0 : W[size_t(nbrs[k])];
            LONG j = k;
            for (; j > 0 && oScratchWeight[size_t(j - 1)] < w; --j) {
                oScratchWeight[size_t(j)] = oScratchWeight[size_t(j - 1)];
                oScratchPos[size_t(j)] = oScratchPos[size_t(j - 1)];
            }
            oScratchWeight[size_t(j)] = w;
            oScratchPos[size_t(j)] = k;
        }
    }

    std::vector<LONG> oScratchPos;
    std::vector<double> oScratchWeight;
};

CValue Argument(const CValueArray& args, LONG i, const CValue& fallback) {
    return i < args.GetCount() && !args[i].IsEmpty() ? args[i] : fallback;
}

/// The UV property "kqGradientUVs" on the mesh's "Texture_Coordinates_AUTO" cluster, or an invalid one.
ClusterProperty FindUVProperty(const PolygonMesh& mesh, Cluster& cluster) {
    cluster = Cluster();
    CRefArray clusters = mesh.GetClusters();
    for (LONG i = 0; i < clusters.GetCount(); ++i)
        if (Cluster(clusters[i]).GetName() == L"Texture_Coordinates_AUTO") {
            cluster = Cluster(clusters[i]);
            break;
        }
    if (!cluster.IsValid()) return ClusterProperty();
    CRefArray properties = cluster.GetProperties();
    for (LONG i = 0; i < properties.GetCount(); ++i)
        if (ClusterProperty(properties[i]).GetName() == L"kqGradientUVs") return ClusterProperty(properties[i]);
    return ClusterProperty();
}

/// The gradient's weights by vertex index, through the map's cluster. False when
/// the map does not give every vertex of the mesh exactly one weight. A weight that
/// is not finite reads as 0, as the live maps read it: it would otherwise reach the
/// UVs, as a corner's V or as the height of the cells of unreached polygons.
bool ReadVertexWeights(const ClusterProperty& map, const Cluster& cluster, LONG nbVertices, std::vector<double>& W) {
    CDoubleArray values = map.GetElements().GetArray();
    kqZeroNonFinite(values);
    const CLongArray elements = cluster.GetElements().GetArray();
    if (values.GetCount() != elements.GetCount() || elements.GetCount() != nbVertices) return false;
    W.assign(size_t(nbVertices), 0.0);
    std::vector<char> seen(size_t(nbVertices), 0);
    for (LONG j = 0; j < elements.GetCount(); ++j) {
        const LONG v = elements[j];
        if (v < 0 || v >= nbVertices || seen[size_t(v)]) return false;
        seen[size_t(v)] = 1;
        W[size_t(v)] = values[j];
    }
    return true;
}

CStatus Refuse(ProgressBar& bar, const CString& message, CStatus status) {
    bar.PutVisible(false);
    hlpLogError(message);
    return status;
}

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqUVFromGradientMapCmd_Init(CRef& in_ctxt) {
    Command command(Context(in_ctxt).GetSource());
    command.PutDescription(L"Create an UV Set from a Gradient Weightmap.");
    command.PutTooltip(L"Create an UV Set from a Gradient Weightmap.");
    command.SetFlag(8, true);
    command.EnableReturnValue(true);
    ArgumentArray args = command.GetArguments();
    args.AddWithHandler(L"gradientWeightMap", L"Collection", CValue(CString()));
    args.Add(L"uvRightShift", CValue(0.0));
    args.Add(L"uvNormalize", CValue(true));
    args.Add(L"autoShift", CValue(true));
    args.Add(L"rootVerticeIdx", CValue(-1L));
    args.Add(L"AskForParams", CValue(true));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqUVFromGradientMapCmd_Execute(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    Application app;
    hlpLogWelcome(L"Build UV from Gradient Map");

    const CValueArray args = ctxt.GetAttribute(L"Arguments");
    const CValueArray targets = Argument(args, 0, CValue(CValueArray()));
    const CRef target = targets.GetCount() > 0 ? CRef(targets[0]) : CRef();
    app.LogMessage(L"Gradient Map" + target.GetAsText(), siInfoMsg);
    if (target.GetClassID() != siClusterPropertyID) {
        hlpLogError(L"You must select a Gradient WeighMap!");
        return CStatus::InvalidArgument;
    }

    std::vector<CAskOption> options = {
        {L"uvRightShift", CValue::siDouble, CValue(double(Argument(args, 1, CValue(0.0))))},
        {L"uvNormalize", CValue::siBool, CValue(bool(Argument(args, 2, CValue(true))))},
        {L"autoShift", CValue::siBool, CValue(bool(Argument(args, 3, CValue(true))))},
        {L"rootVerticeIdx", CValue::siUInt4, Argument(args, 4, CValue(-1L))},
    };
    if (bool(Argument(args, 5, CValue(true)))) {
        const CAskPage page = {L"Gradient Map UV Parameters",
                               L"Gradient Map UV Parameters",
                               true,
                               {{L"UV Creation",
                                 {{L"uvNormalize", L"Normalize UV"},
                                  {L"uvRightShift", L"U Right Shift"},
                                  {L"autoShift", L"Auto Shift U"},
                                  {L"rootVerticeIdx", L"Root Vertice IDX"}}}}};
        if (hlpAskForParams(page, options)) return CStatus::OK;
    }
    const double uvRightShift = options[0].oValue;
    const bool uvNormalize = options[1].oValue;
    const bool autoShift = options[2].oValue;
    // An unsigned page value of -1 reads back as a large number: both mean "no choice".
    const double rootChoice = options[3].oValue;

    ProgressBar bar = app.GetUIToolkit().GetProgressBar();
    bar.PutMaximum(4);
    bar.PutStep(1);
    bar.PutVisible(true);
    bar.PutCaption(L"Processing Root Vertices");

    ClusterProperty map(target);
    Cluster mapCluster(map.GetParent());
    Primitive primitive(mapCluster.GetParent());
    X3DObject object(primitive.GetParent());
    PolygonMesh mesh(object.GetActivePrimitive().GetGeometry(DBL_MAX));
    if (!mesh.IsValid()) return Refuse(bar, L"The Gradient WeighMap must lie on a polygon mesh!", CStatus::InvalidArgument);

    CUVMeshTables tables;
    ReadMeshTables(mesh, tables);
    const LONG V = tables.lNbVertices;
    std::vector<double> W;
    if (!ReadVertexWeights(map, mapCluster, V, W))
        return Refuse(bar, L"The Gradient WeighMap must give every vertex of its mesh one weight!",
                      CStatus::InvalidArgument);
    std::vector<LONG> roots;
    for (LONG v = 0; v < V; ++v)
        if (W[size_t(v)] == 0.0) roots.push_back(v);
    const LONG R = LONG(roots.size());
    // Without a root no strip can start: refuse before anything is made on the mesh.
    if (R == 0) return Refuse(bar, L"The Gradient WeighMap has no root vertex (weight 0)!", CStatus::InvalidArgument);

    Cluster uvCluster;
    ClusterProperty uvProperty = FindUVProperty(mesh, uvCluster);
    if (!uvProperty.IsValid()) {
        app.LogMessage(L"Before CreateProjection!", siInfoMsg);
        CValueArray projection(8);
        projection[0] = CValue(object.GetFullName());
        projection[1] = CValue(7L);
        projection[2] = CValue(0L);
        projection[3] = CValue(L"kqGradient_Texture");
        projection[4] = CValue(L"kqGradientUVs");
        projection[5] = CValue(true);
        projection[6] = CValue(2L);
        projection[7] = CValue(L"");
        CValue unused;
        app.ExecuteCommand(L"CreateProjection", projection, unused);
        app.LogMessage(L"After CreateProjection!", siInfoMsg);
        mesh = PolygonMesh(object.GetActivePrimitive().GetGeometry(DBL_MAX));
        uvProperty = FindUVProperty(mesh, uvCluster);
    }
    std::vector<double> uvs = uvProperty.GetElements().GetArray().Std();
    // The walk indexes the UVs by sample: a property of another layout would be overrun.
    const CLongArray uvElements = uvCluster.GetElements().GetArray();
    bool bySample = uvProperty.IsValid() && uvElements.GetCount() == tables.lNbSamples &&
                    uvs.size() == size_t(tables.lNbSamples) * 3;
    for (LONG j = 0; bySample && j < uvElements.GetCount(); ++j) bySample = uvElements[j] == j;
    if (!bySample)
        return Refuse(bar, L"The UV property kqGradientUVs must hold one UV per sample of the mesh!", CStatus::Fail);

    CUVStripWalk walk(tables, W, uvs);
    app.LogMessage(L"Nb Vertices" + CValue(long(V)).GetAsText(), siInfoMsg);
    double increment = 100000.0;
    for (LONG v = 0; v < V; ++v)
        if (W[size_t(v)] != 0.0 && W[size_t(v)] <= increment) increment = W[size_t(v)];
    hlpLog(L"Vertical Incrementation: " + CValue(increment).GetAsText());

    // Root chain: each root is followed by its first neighbouring root not yet in
    // the chain; when the roots do not form one open chain the lowest-index root
    // left out goes next, so that every root gets its column.
    bar.Increment(1);
    bar.PutCaption(L"Reordering Root Vertices UVs");
    LONG current = roots[0];
    if (rootChoice >= 0.0 && rootChoice < double(V) && W[size_t(rootChoice)] == 0.0) current = LONG(rootChoice);
    std::vector<LONG> chain;
    chain.reserve(size_t(R));
    size_t leftOut = 0;
    for (LONG k = 0; k < R; ++k) {
        chain.push_back(current);
        walk.oUsed[size_t(current)] = 1;
        hlpLog(L"Vertex " + CValue(long(k)).GetAsText() + L" : " + CValue(long(current)).GetAsText());
        LONG next = -1;
        const LONG* nbrs = tables.Nbrs(current);
        for (LONG j = 0; j < tables.NbrCount(current) && next < 0; ++j)
            if (!walk.oUsed[size_t(nbrs[j])] && W[size_t(nbrs[j])] == 0.0) next = nbrs[j];
        while (next < 0 && leftOut < roots.size()) {
            if (!walk.oUsed[size_t(roots[leftOut])]) next = roots[leftOut];
            ++leftOut;
        }
        current = next;
    }

    bar.Increment(1);
    bar.PutCaption(L"Processing UVs");
    std::fill(walk.oUsed.begin(), walk.oUsed.end(), short(0));
    std::fill(walk.oPlaced.begin(), walk.oPlaced.end(), short(0));
    std::vector<LONG> colVtx(chain);
    std::vector<double> colU(static_cast<size_t>(R), 0.0), colDu(static_cast<size_t>(R), 1.0 / double(R));
    for (LONG k = 0; k < R; ++k) colU[size_t(k)] = double(k) / double(R);

    double uMax = 1.0;
    double lastDu = 1.0 / double(R);
    std::vector<LONG> climb;
    for (bool firstRow = true;; firstRow = false) {
        walk.oNextVtx.clear();
        walk.oNextU.clear();
        walk.oNextDu.clear();
        for (size_t col = 0; col < colVtx.size(); ++col) {
            const LONG x = colVtx[col];
            double u = colU[col];
            const double du = colDu[col];
            if (!firstRow && !autoShift) u += uvRightShift;
            climb.clear();
            const LONG* nbrs = tables.Nbrs(x);
            for (;;) {
                LONG best = -1;
                for (LONG j = 0; j < tables.NbrCount(x); ++j) {
                    const LONG n = nbrs[j];
                    if (walk.oUsed[size_t(n)] || W[size_t(n)] <= W[size_t(x)]) continue;
                    if (best < 0 || W[size_t(n)] > W[size_t(best)]) best = n;
                }
                if (best < 0) break;
                walk.oUsed[size_t(best)] = 1;
                climb.push_back(best);
            }
            const long poles = tables.NbrCount(x) > 4 ? 1 : 0;
            const double step = double(climb.size() + 2) * du;
            for (LONG y : climb) {
                uMax = std::max(uMax, walk.CreateUVFrom(x, y, u, du, poles));
                u += step;
            }
            lastDu = du;
        }
        if (walk.oNextVtx.empty()) break;
        colVtx.swap(walk.oNextVtx);
        colU.swap(walk.oNextU);
        colDu.swap(walk.oNextDu);
    }

    // Polygons no strip reached get a unit cell at the lowest UV their placed neighbours show.
    bar.Increment(1);
    bar.PutCaption(L"Post-Processing UVs");
    for (LONG p = 0; p < tables.lNbPolygons; ++p) {
        if (walk.oPlaced[size_t(p)]) continue;
        walk.oPlaced[size_t(p)] = 1;
        double minU = 1.0, minV = 1.0;
        for (LONG i = tables.oPolyVtxOffsets[p]; i < tables.oPolyVtxOffsets[p + 1]; ++i) {
            const LONG v = tables.oPolyVtxs[size_t(i)];
            for (LONG k = tables.oVtxSmpOffsets[v]; k < tables.oVtxSmpOffsets[v + 1]; ++k) {
                const LONG s = tables.oVtxSmps[size_t(k)];
                const LONG q = tables.oSamplePolygon[size_t(s)];
                if (q == p || q < 0) continue;
                bool neighbour = false;
                for (LONG j = tables.oPolyNbrOffsets[p]; j < tables.oPolyNbrOffsets[p + 1] && !neighbour; ++j)
                    neighbour = tables.oPolyNbrs[size_t(j)] == q;
                if (!neighbour || !walk.oPlaced[size_t(q)]) continue;
                minU = std::min(minU, uvs[size_t(s) * 3]);
                minV = std::min(minV, uvs[size_t(s) * 3 + 1]);
            }
        }
        LONG corner = 0;
        for (LONG i = tables.oPolySmpOffsets[p]; i < tables.oPolySmpOffsets[p + 1]; ++i, ++corner) {
            const size_t s = size_t(tables.oPolySmps[size_t(i)]);
            uvs[s * 3] = corner == 1 || corner == 2 ? minU + lastDu : minU;
            uvs[s * 3 + 1] = corner >= 2 ? minV + increment : minV;
        }
    }

    if (uvNormalize) {
        const double scale = 1.0 / uMax;
        for (size_t s = 0; s < uvs.size(); s += 3) uvs[s] *= scale;
    }
    uvProperty.GetElements().PutArray(CDoubleArray(std::move(uvs)));
    ctxt.PutAttribute(L"ReturnValue", CValue(uvNormalize ? double(R) * uMax : double(R)));
    hlpLogDone();
    return CStatus::OK;
}
