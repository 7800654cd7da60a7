/*
 * Defines the sentinel errors that the server turns into JSON-RPC errors for the client.
 */
#include "acp/agent.h"

namespace nuvrel::acp {

const base::Error ErrCapabilityUnsupported = base::Error::New("acp: capability unsupported");
const base::Error ErrInvalidParams = base::Error::New("acp: invalid params");

}  // namespace nuvrel::acp
