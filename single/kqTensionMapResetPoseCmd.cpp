// Korvane_kqTensionMapResetPoseCmd: writes the current pose of each blob's
// object into the blob, as the tension map's reference.
#include <cstring>
#include <vector>

#include "kqHelpers.h"
#include "kqTensionMapOp.h"

using namespace XSI;

namespace {

// Writes the reference pose of the blob's object; false when the blob is not
// one the command can reset (not a blob, or not under a 3D object), which the
// command passes over without a word.
bool ResetBlob(const CRef& item, CTensionMeasure& measure, std::vector<double>& values,
               std::vector<unsigned char>& bytes) {
    if (!item.IsA(siUserDataBlobID)) return false;
    UserDataBlob blob(item);
    X3DObject object(blob.GetParent());
    if (!object.IsValid()) return false;

    Application app;
    const PolygonMesh mesh(object.GetActivePrimitive().GetGeometry(kqCurrentTime));
    if (!mesh.IsValid()) {
        app.LogMessage(L"Object " + object.GetFullName() + L" is not a valid PolygonMesh", siWarningMsg);
        return true;
    }
    app.LogMessage(L"Setting TensionMap Reference Pose : UserDataBlob " + blob.GetFullName(), siInfoMsg);

    measure.Measure(mesh, values);
    const unsigned long long size = kqTensionBlobSize(long(values.size()));
    // The host keeps a blob's size in 32 bits: a mesh too large for it keeps its former reference
    // rather than a truncated one that would seem to fit a smaller mesh.
    if (size > 0xffffffffULL) return true;
    bytes.resize(size_t(size));
    if (size > 0) std::memcpy(bytes.data(), values.data(), size_t(size));
    blob.PutValue(bytes.data(), static_cast<unsigned int>(size));
    return true;
}

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapResetPoseCmd_Init(CRef& in_ctxt) {
    Command command(Context(in_ctxt).GetSource());
    command.PutDescription(L"Reset kqTensionMap UserDataBlob Pose");
    command.PutTooltip(L"Reset kqTensionMap UserDataBlob Pose");
    command.SetFlag(8, true);
    command.EnableReturnValue(true);
    command.GetArguments().AddWithHandler(L"udbTensionMap", L"Collection", CValue(CString()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapResetPoseCmd_Execute(CRef& in_ctxt) {
    hlpLogWelcome(L"Reset TensionMap Pose");
    const CValueArray args = Context(in_ctxt).GetAttribute(L"Arguments");
    const CValueArray items = args.GetCount() > 0 ? CValueArray(args[0]) : CValueArray();

    CTensionMeasure measure;
    std::vector<double> values;
    std::vector<unsigned char> bytes;
    for (LONG i = 0; i < items.GetCount(); ++i) ResetBlob(CRef(items[i]), measure, values, bytes);

    hlpLogDone();
    return CStatus::OK;
}
