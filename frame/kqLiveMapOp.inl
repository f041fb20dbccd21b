// The evaluation shared by the cached kinds; included by kqLiveMapOp.h.
#pragma once

#include <type_traits>

template <class Kind>
XSI::CStatus kqCachedUpdate(Kind& op, const CCachedKindDesc& desc, XSI::UpdateContext& ctxt, XSI::OutputPort& out) {
    static_assert(std::is_base_of<CLiveMapOp, Kind>::value && std::is_base_of<CFrameCache, Kind>::value,
                  "a cached kind is a CLiveMapOp and a CFrameCache");
    CLiveMapOp& state = op;
    CFrameCache& cache = op;

    if (out.GetName() != XSI::CString(L"OutWeightMap")) return XSI::CStatus::OK;

    XSI::Operator oper = ctxt.GetOperator();
    CLiveEvaluation eval{ctxt, out, XSI::CustomProperty(), XSI::CParameterRefArray(), 0, XSI::CDoubleArray(),
                         XSI::CLongArray()};
    eval.property = XSI::CustomProperty(oper.GetInputPortAt(0, desc.lPropertyGroup, 0).GetValue());
    eval.params = eval.property.GetParameters();

    // A disabled operator leaves its output as it was; forgetting the last mode
    // makes the next Hold capture afresh and the next caching pass rebuild.
    if (!bool(kqParamValue(eval.params, 0))) {
        state.lLastMode = -1;
        return XSI::CStatus::OK;
    }
    eval.lOpMode = long(kqParamValue(eval.params, desc.lOpModeIdx));
    op.ReadParameters(eval);

    const bool cacheValid = PrepareCache(state, cache, ctxt.GetCurrentFrame(), eval.lOpMode,
                                         long(kqParamValue(eval.params, desc.lStartFrameIdx)),
                                         long(kqParamValue(eval.params, desc.lEndFrameIdx)),
                                         long(kqParamValue(eval.params, desc.lCleanCacheIdxIdx)));

    XSI::ClusterProperty input(oper.GetInputPortAt(0, 0, 0).GetValue());
    XSI::ClusterProperty output(out.GetValue());

    if (eval.lOpMode == 0) {
        // Captured once per stay in Hold, so the output stays put while the input moves.
        if (state.lLastMode != 0) {
            state.lLastMode = 0;
            state.oHeldWeights = input.GetElements().GetArray();
            kqZeroNonFinite(state.oHeldWeights);
        }
        output.GetElements().PutArray(state.oHeldWeights);
        return XSI::CStatus::OK;
    }

    state.lLastMode = eval.lOpMode;
    XSI::Cluster cluster(oper.GetInputPortAt(1, 0, 0).GetValue());
    cache.lNbElements = cluster.GetElements().GetCount();

    XSI::CDoubleArray result;
    if (eval.lOpMode == 2 && cacheValid) {
        // A replayed frame costs a copy: the input and the cluster are not even read.
        result = cache.GetCacheValue();
    } else {
        result = XSI::CDoubleArray(cache.lNbElements, 0.0);
        eval.inputWeights = input.GetElements().GetArray();
        kqZeroNonFinite(eval.inputWeights);
        eval.elements = cluster.GetElements().GetArray();
        op.Compute(eval, result);
        if (eval.lOpMode == 2) {
            cache.PutCacheValue(result);
            cache.SetCacheIsValidNow();
        }
    }
    output.GetElements().PutArray(result);
    return XSI::CStatus::OK;
}
