// Korvane_kqGradientMapBuildCmd: a gradient weight map holding, for every vertex,
// its edge-hop distance from a root cluster, normalised by the walk's depth; on
// request a curvature map and clusters of the singular vertices and local maxima.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kqAskForParams.h"
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

namespace {

// Walk state of a vertex.
enum : unsigned short { kUnvisited = 0, kProcessed = 1, kQueued = 2 };

// A position past the end of the argument list reads as an empty value, so callers may pass fewer
// arguments.
CValue Argument(const CValueArray& args, LONG i) { return i < args.GetCount() ? args[i] : CValue(); }

// An empty value, whether missing or left unset, gives the default; anything else is converted to
// bool.
bool Flag(const CValueArray& args, LONG i, bool byDefault) {
    const CValue v = Argument(args, i);
    return v.IsEmpty() ? byDefault : bool(v);
}

// Built once on first use; each item's script name matches an option built in Execute, which is
// how the page's items find their parameters.
const CAskPage& GradientPage() {
    static const CAskPage page = {
        L"Gradient Map Parameters",
        L"Gradient Map parameters",
        false,
        {{L"WeightMap Creation", {{L"CreateCurvatureMap", L"Create Curvature Map"}}},
         {L"Clusters Creation",
          {{L"CreateSingVerticesCluster", L"Create Singular Vertices Cluster"},
           {L"CreateLocalMaxCluster", L"Create Local Maxima Cluster"}}}}};
    return page;
}

// Makes (or takes) the weight map of that name on the item alone in the selection;
// an empty reference when none came back.
CRef WeightMapOn(const CRef& item, const CString& name) {
    // The selection is replaced by the item alone before hlpGetWeightMapTargets runs, and it stays
    // so afterwards: the user's earlier selection is not restored.
    Selection selection = Application().GetSelection();
    selection.Clear();
    selection.Add(item);
    CValueArray targets(6);
    targets[0] = CValue(CValueArray());
    targets[1] = CValue(CValueArray());
    hlpGetWeightMapTargets(targets, name);
    const CValueArray maps = targets[1];
    return maps.GetCount() > 0 ? CRef(maps[0]) : CRef();
}

// The 3D object under a target: the object itself, or the owner of a cluster
// (cluster, primitive, object) or of a weight map (map, cluster, primitive, object).
CRef ObjectOf(const CRef& target) {
    CRef item = target;
    // A weight map steps up to its cluster first, so that the cluster test below then climbs to
    // primitive and object; an object passes both tests unchanged.
    if (item.GetClassID() == siClusterPropertyID) item = SIObject(item).GetParent();
    if (item.GetClassID() == siClusterID) item = SIObject(SIObject(item).GetParent()).GetParent();
    return item;
}

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapBuildCmd_Init(CRef& in_ctxt) {
    kqInitApplyCommand(in_ctxt, L"Create a Gradient Weightmap.", L"Create a Gradient Weightmap.");
    ArgumentArray args = Command(Context(in_ctxt).GetSource()).GetArguments();
    // Execute reads the arguments by position: 0 target, 1 root cluster, 2 to 4 the three creation
    // flags, 5 whether the page is shown.
    args.AddWithHandler(L"Target", L"Collection", CValue(CString()));
    args.AddObjectArgument(L"RootCluster");
    args.Add(L"CreateCurvatureMap", CValue(false));
    args.Add(L"CreateSingVerticesCluster", CValue(false));
    args.Add(L"CreateLocalMaxCluster", CValue(false));
    args.Add(L"AskForParams", CValue(true));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapBuildCmd_Execute(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    hlpLogWelcome(L"Build GradientMap");
    const CValueArray args = ctxt.GetAttribute(L"Arguments");
    const CValueArray targets = Argument(args, 0);
    const CRef target = targets.GetCount() > 0 ? CRef(targets[0]) : CRef();
    const CValue rootArgument = Argument(args, 1);
    // Anything but a reference leaves the root empty, which sends the command to the pick below.
    CRef rootCluster = rootArgument.GetType() == CValue::siRef ? CRef(rootArgument) : CRef();
    bool bCurvature = Flag(args, 2, false);
    bool bSingular = Flag(args, 3, false);
    bool bLocalMax = Flag(args, 4, false);

    // The page starts from the argument flags; a cancel there ends the command with OK before any
    // check or change.
    if (Flag(args, 5, true)) {
        std::vector<CAskOption> options = {{L"CreateCurvatureMap", CValue::siBool, CValue(bCurvature)},
                                           {L"CreateSingVerticesCluster", CValue::siBool, CValue(bSingular)},
                                           {L"CreateLocalMaxCluster", CValue::siBool, CValue(bLocalMax)}};
        if (hlpAskForParams(GradientPage(), options)) return CStatus::OK;
        bCurvature = bool(options[0].oValue);
        bSingular = bool(options[1].oValue);
        bLocalMax = bool(options[2].oValue);
    }

    const siClassID targetClass = target.GetClassID();
    if (targetClass != siClusterID && targetClass != siX3DObjectID && targetClass != siClusterPropertyID) {
        hlpLogError(L"You must select at least one target Object, Cluster or WeighMap!");
        return CStatus::InvalidArgument;
    }

    if (rootCluster.GetClassID() != siClusterID) {
        CValue picked;
        long button = 0;
        long modifier = 0;
        hlpPickElement(siClusterFilter, L"Pick Root Cluster", L"", 0, picked, button, modifier);
        // A button of 0 is read as a cancelled pick; the command then ends with OK.
        if (button == 0) {
            hlpLogError(L"Command Canceled: You must pick at least one Root cluster!");
            hlpLogDone();
            return CStatus::OK;
        }
        rootCluster = picked.GetType() == CValue::siRef ? CRef(picked) : CRef();
    }

    // Checked before any map is made, so that a target without a mesh is left as it was.
    const X3DObject targetObject(ObjectOf(target));
    if (!PolygonMesh(targetObject.GetActivePrimitive().GetGeometry(DBL_MAX)).IsValid()) {
        hlpLogError(targetObject.GetFullName() + L" is not a polygon mesh!");
        return CStatus::InvalidArgument;
    }

    ClusterProperty gradientMap(WeightMapOn(target, L"GradientWeightMap"));
    if (!gradientMap.IsValid()) {
        hlpLogError(L"No weight map could be made on " + target.GetAsText() + L"!");
        return CStatus::InvalidArgument;
    }
    Cluster cluster(gradientMap.GetParent());
    X3DObject object(SIObject(cluster.GetParent()).GetParent());
    PolygonMesh mesh(object.GetActivePrimitive().GetGeometry(DBL_MAX));

    ClusterProperty curvatureMap;
    // Made on the gradient map's cluster, so both maps cover the same elements.
    if (bCurvature) curvatureMap = ClusterProperty(WeightMapOn(cluster.GetRef(), L"CurvatureWeightMap"));

    const CLongArray elements = cluster.GetElements().GetArray();
    const CVertexRefArray vertices = mesh.GetVertices();
    const MATH::CVector3Array normals = vertices.GetNormalArray();
    const LONG nVertices = vertices.GetCount();
    const LONG nElements = elements.GetCount();
    std::vector<double> level(size_t(nVertices), 0.0);
    std::vector<double> curvature(size_t(nVertices), 0.0);
    std::vector<unsigned short> walkState(size_t(nVertices), kUnvisited);
    std::vector<unsigned short> member(size_t(nVertices), 0);
    CLongArray front;
    CLongArray nextFront;
    CLongArray singular;
    CLongArray candidates;
    CLongArray localMaxima;

    ProgressBar progress = Application().GetUIToolkit().GetProgressBar();
    progress.PutMaximum(nVertices);
    progress.PutStep(1);
    progress.PutVisible(true);
    progress.PutCaption(L"Processing");

    auto inMesh = [nVertices](LONG v) { return v >= 0 && v < nVertices; };
    // member flags each vertex of the gradient map's cluster; indices outside the mesh are
    // skipped.
    for (LONG j = 0; j < nElements; ++j)
        if (inMesh(elements[j])) member[size_t(elements[j])] = 1;

    // Root indices that name no vertex of this mesh are dropped, and a repeated
    // root is walked once: counted twice it would end the walk one vertex early.
    bool bRestricted = false;
    const CLongArray roots = Cluster(rootCluster).GetElements().GetArray();
    for (LONG i = 0; i < roots.GetCount(); ++i) {
        const LONG r = roots[i];
        if (!inMesh(r) || walkState[size_t(r)] != kUnvisited) continue;
        walkState[size_t(r)] = kQueued;
        front.Add(r);
        // If any root lies in the cluster, the walk stays on cluster vertices; otherwise it
        // spreads over the whole mesh. Roots themselves are kept either way.
        if (member[size_t(r)]) bRestricted = true;
    }

    // nLevels counts the passes and a vertex's level is the pass that processed it; with no root
    // naming a mesh vertex the loop breaks at once and nLevels stays 0.
    LONG nLevels = 0;
    if (nVertices > 0) {
        LONG nProcessed = 0;
        // The stop test looks at the front of the pass before, so a walk that runs
        // dry still counts one empty pass.
        bool bPreviousFrontEmpty = front.GetCount() == 0;
        do {
            // Example: restricted to a cluster chain of 3 with 2 reachable, the passes give levels
            // 0 and 1, the third runs empty and the fourth breaks: nLevels 3, weights 0 and 0.5.
            if (bPreviousFrontEmpty) break;
            const LONG nFront = front.GetCount();
            bPreviousFrontEmpty = nFront == 0;
            nextFront.Clear();
            nProcessed += nFront;
            for (LONG i = 0; i < nFront; ++i) {
                const LONG v = front[i];
                const CVertexRefArray neighbours = vertices[v].GetNeighborVertices(1);
                const LONG nNeighbours = neighbours.GetCount();
                const MATH::CVector3& normal = normals[v];
                double minDot = 1.0;
                bool bQueuedAny = false;
                for (LONG k = 0; k < nNeighbours; ++k) {
                    const LONG u = neighbours.IndexAt(k);
                    // minDot keeps the smallest absolute dot product of the normals; perpendicular
                    // normals bring it to 0, a curvature of 1, while a vertex without neighbours
                    // keeps 1, a curvature of 0.
                    minDot = std::min(minDot, std::fabs(normal.Dot(normals[u])));
                    // The kQueued mark makes each vertex enter a front at most once, so nProcessed
                    // cannot pass nVertices.
                    if (walkState[size_t(u)] == kUnvisited && (!bRestricted || member[size_t(u)])) {
                        nextFront.Add(u);
                        walkState[size_t(u)] = kQueued;
                        bQueuedAny = true;
                    }
                }
                // A vertex that queued nothing new is only a candidate; the local-maximum test
                // runs after the levels are final.
                if (!bQueuedAny) candidates.Add(v);
                if (bCurvature) curvature[size_t(v)] = 1.0 - minDot;
                level[size_t(v)] = double(nLevels);
                walkState[size_t(v)] = kProcessed;
                // Every processed vertex whose neighbour count is not 4 is collected, whether or
                // not its cluster is asked for.
                if (nNeighbours != 4) singular.Add(v);
            }
            std::swap(front, nextFront);
            ++nLevels;
            // A cancel ends with OK but after the maps were made: they keep the values they had.
            if (progress.IsCancelPressed()) return CStatus::OK;
            progress.Increment(nFront);
        } while (nProcessed < nVertices);
    }

    // Only a walk whose one pass held every vertex gives a divisor of 0; its levels
    // are all 0 and stay so, as do unreached vertices whatever the divisor's sign.
    const LONG divisor = nLevels - 1;
    // Example, an unrestricted chain of 3 vertices rooted at one end: three passes give levels 0,
    // 1, 2, a divisor of 2, and weights 0, 0.5, 1.
    for (double& w : level)
        if (w != 0.0) w /= double(divisor);

    // A candidate is a local maximum when no neighbour has a higher level; highest starts at 0 and
    // levels are never negative, so a candidate with no neighbours always qualifies.
    for (LONG i = 0; i < candidates.GetCount(); ++i) {
        const LONG v = candidates[i];
        const CVertexRefArray neighbours = vertices[v].GetNeighborVertices(1);
        double highest = 0.0;
        for (LONG k = 0; k < neighbours.GetCount(); ++k) highest = std::max(highest, level[size_t(neighbours.IndexAt(k))]);
        if (level[size_t(v)] >= highest) localMaxima.Add(v);
    }

    if (bSingular) {
        // With no singular vertex found, vertex 0 alone is put in the cluster; the local maxima
        // cluster is made even when empty.
        if (singular.GetCount() == 0 && nVertices > 0) singular.Add(0);
        Cluster made;
        mesh.AddCluster(siVertexCluster, L"SingVertices", singular, made);
    }
    if (bLocalMax) {
        Cluster made;
        mesh.AddCluster(siVertexCluster, L"LocalMaximaVertices", localMaxima, made);
    }

    // Values go per cluster element; an element naming no vertex of the mesh keeps 0.
    CDoubleArray gradientValues(nElements, 0.0);
    CDoubleArray curvatureValues(nElements, 0.0);
    for (LONG j = 0; j < nElements; ++j) {
        const LONG v = elements[j];
        if (!inMesh(v)) continue;
        gradientValues[j] = level[size_t(v)];
        curvatureValues[j] = curvature[size_t(v)];
    }
    gradientMap.GetElements().PutArray(gradientValues);
    if (bCurvature && curvatureMap.IsValid()) curvatureMap.GetElements().PutArray(curvatureValues);

    // The command returns nLevels - 1: 2 in the chain example, -1 when no root was walked, 0 when
    // one pass held every vertex.
    ctxt.PutAttribute(L"ReturnValue", CValue(double(divisor)));
    hlpLogDone();
    return CStatus::OK;
}
