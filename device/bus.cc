/*
 * Keeps each subscription in a map under a rising id, with its own copy of the interests and a
 * bare pointer to the notifier, and announces a device by walking the map upwards.
 */
#include "device/bus.h"

namespace device {

IBus::SubscriptionID Bus::Subscribe(INotify& notify, const std::list<Interest>& interests) {
  const SubscriptionID id = m_nextId++;
  m_subscriptions[id] = Subscription{&notify, std::vector<Interest>(interests.begin(), interests.end())};
  return id;
}

void Bus::Unsubscribe(SubscriptionID id) { m_subscriptions.erase(id); }

size_t Bus::Unsubscribe(const INotify& notify) {
  size_t removed = 0;
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
    if (it->second.notify == &notify) {
      it = m_subscriptions.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void Bus::Notify(AttachID attachId, IDevice& device, bool attached) {
  const Descriptor& descriptor = device.GetDescriptor();
  // Found again by id before every call: a call may change the table.
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
    const SubscriptionID id = it->first;
    for (size_t i = 0;; ++i) {
      auto sub = m_subscriptions.find(id);
      if (sub == m_subscriptions.end() || i >= sub->second.interests.size()) break;
      const Interest& interest = sub->second.interests[i];
      if (interest.type != descriptor.GetType() || !descriptor.Matches(interest.filter)) continue;
      INotify* notify = sub->second.notify;
      if (attached)
        notify->OnDeviceAttached(attachId, device);
      else
        notify->OnDeviceDetached(attachId, device);
    }
    // Goes on from the id, not the iterator, since a call may have erased that element. If
    // subscription 3 replaces itself with 7 while being told, the search for an id above 3 still
    // works and reaches 7 in this same pass.
    it = m_subscriptions.upper_bound(id);
  }
}

}  // namespace device
