// The request engine of one redirected device. While the device exists it
// reads the connection: every request goes out as one message with the next
// message id (from 1, cancels included), and the response with the request's
// response function and message id completes that request's operation, in
// whatever order responses come. A retract event or the end of the stream
// stops it and sets its event, on which the bus destroys the device. An
// operation whose caller cancels, abandons or deletes it leaves the pending
// list at once, and destroying the engine abandons every operation still
// pending, so no response is ever written into a freed operation and no
// completion waits for a device that has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/dispatch/registration.h"
#include "framework/encoding/inline.h"
#include "framework/waitable/waitable.h"
#include "usb/interface/interface.h"
#include "usb/protocol/encode/link.h"
#include "usb/protocol/parse.h"

namespace usb::protocol::encode {

class Interface : public IInterface, public waitable::IWaitable {
 public:
  // Reads at once; the bytes already received are handled by ProcessReceived.
  explicit Interface(Link& link);
  ~Interface() override;

  void Start();
  void Stop();

  std::unique_ptr<IoControlOp> IoControl(uint32_t code, const buffer::Buffer& input, uint32_t outputBufferSize,
                                         uint32_t requestId) override;
  std::unique_ptr<QueryDeviceTextOp> QueryDeviceText(uint32_t textType, uint32_t localeId) override;
  std::unique_ptr<TransferRequestOp> TransferRequest(const Urb& urb, uint8_t direction,
                                                     const buffer::Buffer& buffer) override;
  void RetractDevice(uint32_t reason) override;
  void DestroyOp(async::IOp* op) override;
  void CancelRequest(uint32_t requestId) override;

  // Set once the device is gone (retract event, end of stream, an ended link).
  waitable::WaitObject AsWaitObject() override { return m_gone.AsWaitObject(); }
  bool IsGone() const { return m_isGone; }
  size_t CountPending() const { return m_pending.size(); }

  // The read action.
  void OnData();
  // Handles the whole messages in the received bytes, until the device goes.
  void ProcessReceived();

  // What the engine keeps of an outstanding request; the operation classes
  // derive from it.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Parses the response body, stores the result and completes the operation.
    virtual ParseStatus OnResponse(encoding::Reader& body) = 0;
    virtual async::IOp& AsOp() = 0;

   protected:
    // Leaves the engine's pending list, if still on it.
    void Forget();

   private:
    friend class Interface;
    Interface* m_pEngine = nullptr;
  };

 private:
  struct Entry {
    uint32_t responseFunctionId;
    uint32_t messageId;
    Pending* pending;
  };

  template <class M>
  bool SendMessage(const char* category, uint32_t functionId, M& body);
  template <class Op, class M>
  std::unique_ptr<Op> SendRequest(std::unique_ptr<Op> op, uint32_t functionId, uint32_t responseFunctionId, M& request);
  void ProcessOp(const uint8_t* message, uint64_t size);
  void Forget(Pending* pending);
  void End();

  Link& m_link;
  dispatch::Registration m_read;
  uint32_t m_nextMessageId = 1;
  waitable::FastEvent m_gone;
  bool m_isGone = false;
  // In the order the requests were written.
  std::vector<Entry> m_pending;
};

// The message of a completed transfer, as the peer would send it: the
// operation's direction, the result's request id, URB result (its size
// recomputed) and result code; IN carries the data read, OUT the length the
// operation sent. Raises what reading the operation's result raises.
TransferResponse ResponseOf(TransferRequestOp& op);

}  // namespace usb::protocol::encode
