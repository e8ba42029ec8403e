// The single-threaded event loop.
#pragma once

#include <functional>
#include <vector>

#include "framework/util/qexecutor.h"
#include "framework/waitable/waitable.h"
#include "framework/waitable/waitsetbase.h"

namespace dispatch {

struct WaitAction {
  waitable::WaitObject waitObject;
  std::function<void()> action;
};

class Registration;

class DispatcherBase {
 public:
  struct Entry;
  typedef Entry* EntryPtr;

  DispatcherBase();
  virtual ~DispatcherBase();
  virtual util::IExecutor& GetExecutor() = 0;
  virtual void OnStartInstance() {}
  virtual void OnStopInstance() {}
  virtual void DispatchIteration();

  static DispatcherBase* Get() { return mt_pDispatcher; }

  void SetInit(const std::function<void()>& init);
  void UnsetInit();
  void SetTerminate(const std::function<void()>& terminate);
  void UnsetTerminate();

  // Registers; null when the wait set refuses the wait object (GetAddResult
  // then tells why).
  EntryPtr Add(const WaitAction& waitAction);
  EntryPtr AddWait(waitable::WaitObject waitObject, const std::function<void()>& action);
  EntryPtr AddWaitable(waitable::IWaitable& waitable, const std::function<void()>& action);
  // A one-shot action for the next pass, as a one-shot registration on
  // waitable::READY (Dispatch posts through here), but kept beside the wait
  // set: a pass takes every pending post at once.
  EntryPtr Post(const std::function<void()>& action);
  QELRC GetAddResult() const { return m_addResult; }
  void Remove(EntryPtr entry);
  void RemoveWait(waitable::WaitObject waitObject);
  void RemoveWaitable(waitable::IWaitable& waitable) { RemoveWait(waitable.AsWaitObject()); }
  void RemoveAll();
  // Registrations held now (tests check that none is left behind).
  uint64_t GetRegistrationCount() const { return m_registrations; }

  void Dispatch();
  void DispatchOnce();
  void Exit();
  int GetDepth() const { return m_depth; }

  void Execute(EntryPtr entry);
  void OnExecuted(EntryPtr entry);
  // Clears the Registration handle that holds the entry, if any.
  void Disown(EntryPtr entry);
  // Runs a run of posts a pass took together, one by one (RunNextPost).
  void RunPosts(EntryPtr first, size_t count);

  // Asked at the start of every pass, before the wait: a source whose input
  // can sit in a user-space queue out of sight of the wait (Xlib's event
  // queue) sets an event of its own there. A hook must not add or remove hooks.
  class IPrepareHook {
   public:
    virtual void OnPrepareWait() = 0;

   protected:
    ~IPrepareHook() = default;
  };
  void AddPrepareHook(IPrepareHook* hook);
  void RemovePrepareHook(IPrepareHook* hook);

 protected:
  // Runs the next post of the run in progress; false when none is left. A
  // drain asks this before its next queued call, so a nested loop inside a
  // post's action runs the rest of the run first, as it would queued calls.
  bool RunNextPost();
  void Init();
  void Terminate();
  void RunInContext(std::function<void(unsigned const&)> run);

 private:
  DispatcherBase(const DispatcherBase&) = delete;
  DispatcherBase& operator=(const DispatcherBase&) = delete;

  Entry* NewEntry();
  void FreeEntry(Entry* e);
  // Puts the action into a new entry; frees the entry when copying throws.
  void CopyAction(Entry* e, const std::function<void()>& action);
  // Appends to the registration list.
  void List(Entry* e);

  static thread_local DispatcherBase* mt_pDispatcher;

  int m_depth = 0;
  std::function<void()>* m_pInit = nullptr;
  std::function<void()>* m_pTerminate = nullptr;
  waitable::WaitSetBase m_waitSet;
  // Registrations in registration order (intrusive list through the entries).
  Entry* m_pFirst = nullptr;
  Entry* m_pLast = nullptr;
  QELRC m_addResult = 0;
  uint64_t m_registrations = 0;
  std::vector<IPrepareHook*> m_prepareHooks;
  std::vector<Entry*> m_entryBlocks;
  Entry* m_pFreeEntries = nullptr;
  // Posts not yet taken by a pass, newest first.
  Entry* m_pPosts = nullptr;
  // Stamps of adds and resumes: events and posts run newest first together.
  uint64_t m_sequence = 0;
  // The last pass ran posts without polling the descriptors: the next polls.
  bool m_pollSkipped = false;
  // The run of posts in progress: the next to run and how many are left.
  Entry* m_pPostRun = nullptr;
  size_t m_postRunLeft = 0;
};

class QExecutorDispatcher : public DispatcherBase {
 public:
  QExecutorDispatcher() = default;
  ~QExecutorDispatcher() override;
  util::IExecutor& GetExecutor() override { return m_executor; }
  void OnStartInstance() override { Drain(); }
  void DispatchIteration() override;

 private:
  void Drain();
  util::QExecutor m_executor;
};

// Register an action; throws exception::RCException when the waitable cannot be
// waited for (a descriptor the wait set cannot hold).
DispatcherBase::EntryPtr Dispatch(waitable::IWaitable& waitable, const std::function<void()>& action,
                                  QELBool once = false);
DispatcherBase::EntryPtr Dispatch(waitable::WaitObject waitObject, const std::function<void()>& action,
                                  QELBool once = false);
WaitAction Undispatch(DispatcherBase::EntryPtr entry);
void Undispatch(waitable::IWaitable& waitable);
void Undispatch(waitable::WaitObject waitObject);

}  // namespace dispatch
