// The meeting point of the side that learns of devices and the side that uses
// them. A consumer subscribes with interests (a device type and a filter
// text); the producer announces each device to every interest that matches
// it, in subscription order and, within a subscription, in the order of its
// interests, so a subscription with two matching interests is told twice.
// Subscription ids count from 0 and are never reused.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "device/device.h"

namespace device {

class IBus {
 public:
  struct Interest {
    uint32_t type = 0;  // USBDescriptor::TYPE for a USB device
    std::string filter;
  };
  typedef uint64_t AttachID;
  typedef uint64_t SubscriptionID;

  class INotify {
   public:
    virtual ~INotify() = default;
    virtual void OnDeviceAttached(AttachID id, IDevice& device) = 0;
    virtual void OnDeviceDetached(AttachID id, IDevice& device) = 0;
  };

  virtual ~IBus() = default;
  // The notifier is not owned and must unsubscribe before it goes.
  virtual SubscriptionID Subscribe(INotify& notify, const std::list<Interest>& interests) = 0;
  virtual void Unsubscribe(SubscriptionID id) = 0;
  // Every subscription of that notifier; returns how many there were.
  virtual size_t Unsubscribe(const INotify& notify) = 0;
  virtual size_t CountSubscriptions() const = 0;
};

class Bus : public IBus {
 public:
  SubscriptionID Subscribe(INotify& notify, const std::list<Interest>& interests) override;
  void Unsubscribe(SubscriptionID id) override;
  size_t Unsubscribe(const INotify& notify) override;
  size_t CountSubscriptions() const override { return m_subscriptions.size(); }

 protected:
  // The producer's announcements. A notifier may subscribe or unsubscribe
  // while it is told; one that is gone is not told again.
  void NotifyAttached(AttachID id, IDevice& device) { Notify(id, device, true); }
  void NotifyDetached(AttachID id, IDevice& device) { Notify(id, device, false); }

 private:
  struct Subscription {
    INotify* notify;
    std::vector<Interest> interests;
  };
  void Notify(AttachID id, IDevice& device, bool attached);

  SubscriptionID m_nextId = 0;
  std::map<SubscriptionID, Subscription> m_subscriptions;
};

}  // namespace device
