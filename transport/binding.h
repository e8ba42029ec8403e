// Owning wrappers an application uses to hold a transport endpoint.
#pragma once

#include "transport/transport.h"

namespace transport {

// A non-owning pair {transport, endpoint}.
class BindingBase {
 public:
  BindingBase(ITransport* transport, IEndpoint* endpoint) : m_pTransport(transport), m_pEndpoint(endpoint) {}
  virtual ~BindingBase() = default;
  ITransport& GetTransport() const { return *m_pTransport; }
  IEndpoint& AsEndpoint() const;

 protected:
  ITransport* m_pTransport;
  IEndpoint* m_pEndpoint;
};

// Owns the endpoint: releasing it at the transport when destroyed.
class Binding : public BindingBase {
 public:
  Binding(cls::service::IServerTransport& transport, const IAddress* address);
  ~Binding() override;

 private:
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
};

}  // namespace transport
