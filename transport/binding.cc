/*
 * Ties an endpoint acquired from a server transport to the lifetime of a Binding, and asserts that
 * an endpoint is present before handing it out.
 */
#include "transport/binding.h"

namespace transport {

IEndpoint& BindingBase::AsEndpoint() const {
  QEL_ASSERT_MSG(m_pEndpoint, "m_pEndpoint");
  return *m_pEndpoint;
}

Binding::Binding(cls::service::IServerTransport& transport, const IAddress* address)
    : BindingBase(&transport, transport.AcquireEndpoint(address)) {
  QEL_ASSERT_MSG(m_pEndpoint, "m_pEndpoint");
}

Binding::~Binding() {
  // The downcast holds because the constructor accepts only an IServerTransport.
  if (m_pEndpoint) static_cast<cls::service::IServerTransport*>(m_pTransport)->ReleaseEndpoint(m_pEndpoint);
}

}  // namespace transport
