/*
 * Turns an update stage into a fixed lowercase word through one switch; every result is a string
 * literal, so the pointer is never null and needs no freeing.
 */
#include "vantor/update/UpdateResult.h"

namespace vantor {

const char* stageName(UpdateStage stage) {
    switch (stage) {
    case UpdateStage::None:
        return "none";
    case UpdateStage::Manifest:
        return "manifest";
    case UpdateStage::Inspect:
        return "inspect";
    case UpdateStage::Plan:
        return "plan";
    case UpdateStage::Space:
        return "space";
    case UpdateStage::Download:
        return "download";
    case UpdateStage::Apply:
        return "apply";
    case UpdateStage::Commit:
        return "commit";
    case UpdateStage::Done:
        return "done";
    }
    // Reached only by a value outside the enumerators, such as 9 cast to UpdateStage; without a
    // default label, compilers can warn when a new stage has no case.
    return "unknown";
}

} // namespace vantor
