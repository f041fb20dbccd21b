// Korvane_kqClustersMapBuildCmd: a one-shot weight map holding 1 on the points
// that the given (or picked) clusters cover and 0 elsewhere, optionally cropped
// to the inside of the covered area or to its border.
#include <algorithm>
#include <string>
#include <vector>

#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

namespace {

// An index past the given arguments yields an empty CValue instead of reading past the array.
CValue Argument(const CValueArray& args, LONG i) { return i < args.GetCount() ? args[i] : CValue(); }

/// Appends to `clusters` the items of `items` that are clusters, in order.
void KeepClusters(const CValueArray& items, CRefArray& clusters) {
    // Items that are not clusters are dropped, and a cluster given twice is kept twice.
    for (LONG i = 0; i < items.GetCount(); ++i) {
        CRef item = items[i];
        if (item.IsA(siClusterID)) clusters.Add(item);
    }
}

/// Marks covered the vertices that one cluster's elements name. Indices that do
/// not fit the mesh (a cluster left from an older topology) are skipped.
void CoverCluster(const Cluster& cluster, const PolygonMesh& mesh, std::vector<char>& covered) {
    // The cluster's type decides how its elements map to vertices; a type other than pnt, poly or
    // edge covers nothing.
    const CString type = cluster.GetType();
    const CLongArray elements = cluster.GetElements().GetArray();
    const LONG count = elements.GetCount();
    const LONG vertexCount = LONG(covered.size());
    auto coverAll = [&](const CVertexRefArray& vertices) {
        for (LONG k = 0; k < vertices.GetCount(); ++k) {
            const LONG v = vertices[k].GetIndex();
            if (v >= 0 && v < vertexCount) covered[size_t(v)] = 1;
        }
    };
    if (type == L"pnt") {
        for (LONG i = 0; i < count; ++i) {
            const LONG v = elements[i];
            if (v >= 0 && v < vertexCount) covered[size_t(v)] = 1;
        }
    } else if (type == L"poly") {
        const CPolygonFaceRefArray polygons = mesh.GetPolygons();
        for (LONG i = 0; i < count; ++i) {
            const LONG p = elements[i];
            if (p >= 0 && p < polygons.GetCount()) coverAll(polygons[p].GetNeighborVertices(1));
        }
    } else if (type == L"edge") {
        const CEdgeRefArray edges = mesh.GetEdges();
        for (LONG i = 0; i < count; ++i) {
            const LONG e = elements[i];
            if (e >= 0 && e < edges.GetCount()) coverAll(edges[e].GetNeighborVertices(1));
        }
    }
}

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqClustersMapBuildCmd_Init(CRef& in_ctxt) {
    kqInitApplyCommand(in_ctxt,
                       L"Create a Weightmap with full value where selected clusters are defined and null value where "
                       L"else. Negative cropping is possible to only keep borders of clusters.",
                       L"Create a Clusters Weightmap.");
    ArgumentArray args = Command(Context(in_ctxt).GetSource()).GetArguments();
    // Execute reads the arguments by position: Clusters at 0, and Cropping at 1 with a default of
    // 1.
    args.AddWithHandler(L"Clusters", L"Collection", CValue(CString()));
    args.Add(L"Cropping", CValue(1L));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqClustersMapBuildCmd_Execute(CRef& in_ctxt) {
    hlpLogWelcome(L"Build ClustersMap");
    const CValueArray args = Context(in_ctxt).GetAttribute(L"Arguments");
    // A cropping of 0 gives the plain coverage mask; a positive value keeps the inside of the
    // covered area, and a negative value keeps its border.
    const LONG cropping = LONG(Argument(args, 1));

    CRefArray clusters;
    KeepClusters(Argument(args, 0), clusters);
    if (clusters.GetCount() == 0) {
        hlpLog(L"Please pick at least one cluster...");
        // hlpPickTargets fills slot 0, which is read back just like the Clusters argument.
        CValueArray picking(1);
        picking[0] = CValue(CValueArray());
        hlpPickTargets(picking, siClusterFilter);
        KeepClusters(picking[0], clusters);
    }
    if (clusters.GetCount() == 0) {
        hlpLogError(L"You must select or pick at least one cluster!");
        return CStatus::InvalidArgument;
    }

    // The map's name joins every cluster's name: clusters A and B give WMFromAB.
    CString name = L"WMFrom";
    for (LONG i = 0; i < clusters.GetCount(); ++i) name += SIObject(clusters[i]).GetName();

    // The first cluster's parent's parent is taken as the object, so the first cluster decides the
    // mesh for all of them.
    const X3DObject object(SIObject(SIObject(clusters[0]).GetParent()).GetParent());
    const Primitive primitive = object.GetActivePrimitive();
    // Checked before anything is made: the covered flags are indexed by this mesh's vertices.
    const PolygonMesh mesh(primitive.GetGeometry(DBL_MAX));
    if (!mesh.IsValid()) {
        hlpLogError(L"The clusters must belong to a polygon mesh: [" + SIObject(clusters[0]).GetFullName() + L"]");
        return CStatus::InvalidArgument;
    }

    Selection selection = Application().GetSelection();
    selection.Clear();
    selection.Add(object.GetRef(), 0);

    CValueArray targets(6);
    targets[0] = CValue(CValueArray());
    targets[1] = CValue(CValueArray());
    hlpGetWeightMapTargets(targets, name);
    // Slot 1 holds the maps that were made, and only the first is filled.
    const CValueArray maps = targets[1];
    if (maps.GetCount() == 0) {
        hlpLogError(L"No weight map could be made on: [" + object.GetFullName() + L"]");
        return CStatus::Fail;
    }
    ClusterProperty weightMap{CRef(maps[0])};
    hlpLog(L"Build Clusters into: [" + weightMap.GetFullName() + L"]");

    const CVertexRefArray vertices = mesh.GetVertices();
    const LONG vertexCount = vertices.GetCount();
    std::vector<char> covered(size_t(vertexCount), 0);
    const CString meshPath = primitive.GetFullName();
    for (LONG i = 0; i < clusters.GetCount(); ++i) {
        const Cluster cluster(clusters[i]);
        // Indices of another geometry would name unrelated vertices of this one.
        if (SIObject(cluster.GetParent()).GetFullName() != meshPath) {
            hlpLogWarning(L"Cluster not on the mesh of the first cluster, skipped: [" + cluster.GetFullName() + L"]");
            continue;
        }
        CoverCluster(cluster, mesh, covered);
    }

    CDoubleArray result(vertexCount);
    if (cropping == 0) {
        for (LONG v = 0; v < vertexCount; ++v) result[v] = covered[size_t(v)] ? 1.0 : 0.0;
    } else {
        const bool keepBorder = cropping < 0;
        // Unsigned: the most negative long has no positive counterpart.
        const unsigned long long width =
            keepBorder ? 0ULL - (unsigned long long)cropping : (unsigned long long)cropping;
        hlpLog(L"Crop Clusters Area of " + CString(std::to_wstring(width)));
        // Any width past the vertex count reaches the same vertices.
        const unsigned long long reach = (unsigned long long)std::max<LONG>(vertexCount, 1);
        const LONG distance = LONG(std::min(width, reach));
        for (LONG v = 0; v < vertexCount; ++v) {
            // Uncovered vertices are skipped and keep the value result was made with.
            if (!covered[size_t(v)]) continue;
            const CVertexRefArray ring = vertices[v].GetNeighborVertices(distance);
            bool border = false;
            for (LONG k = 0; k < ring.GetCount() && !border; ++k) {
                const LONG n = ring[k].GetIndex();
                // A covered vertex is on the border when any vertex within the distance is
                // uncovered; indices outside the mesh never count.
                border = n >= 0 && n < vertexCount && !covered[size_t(n)];
            }
            // With a cropping of 2, a covered vertex two rings from an uncovered one gets 0 and a
            // deeper one gets 1; with -2, those values swap.
            result[v] = border == keepBorder ? 1.0 : 0.0;
        }
    }

    weightMap.GetElements().PutArray(result);
    hlpLogDone();
    return CStatus::OK;
}
