#include "acp/agent.h"

namespace nuvrel::acp {

const base::Error ErrCapabilityUnsupported = base::Error::New("acp: capability unsupported");

}  // namespace nuvrel::acp
