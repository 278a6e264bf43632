/*
 * Gives the abstract RpcTransport interface its destructor, defined out of line.
 */
#include "interfaces/rpc_transport.hpp"

namespace orvane {

RpcTransport::~RpcTransport() = default;

}  // namespace orvane
