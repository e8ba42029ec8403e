#include "framework/dispatch/dispatch.h"

#include <new>

#include "framework/dispatch/registration.h"
#include "framework/exception/exception.h"

namespace dispatch {

// Two cache lines: what every pass touches first, then the action and the
// registration-list links.
struct alignas(64) DispatcherBase::Entry : QELWaitSetEntry {
  int32_t refs = 1;
  bool once = false;
  bool listed = false;
  bool inWaitSet = false;
  // A post no pass has taken yet. A post is in no pool, so the header's links
  // chain the dispatcher's pending posts.
  bool postPending = false;
  // When it was added or last resumed: set events and posts run newest first.
  uint64_t sequence = 0;
  DispatcherBase* pDispatcher = nullptr;
  // The handle that holds this registration, if one does; cleared when the
  // registration goes, whichever way it goes.
  Registration* pOwner = nullptr;
  waitable::WaitObject waitObject = nullptr;
  std::function<void()> action;
  Entry* pPrev = nullptr;
  Entry* pNext = nullptr;
};
static_assert(sizeof(DispatcherBase::Entry) == 128, "an entry spans two cache lines");

namespace {

// Runs a reported entry's action. The entry holds the reference taken when it
// was reported and gives it back after the action ran or threw.
void RunEntry(DispatcherBase::Entry* e) {
  struct Release {
    DispatcherBase::Entry* p;
    ~Release() { p->pDispatcher->OnExecuted(p); }
  } release{e};
  // A count of 1 means the registration was removed after it was reported.
  if (e->refs <= 1) return;
  // A one-shot handle is free before its action runs, so the action can add
  // it again.
  if (e->once) e->pDispatcher->Disown(e);
  e->action();
}

// The queued call of one reported registration. Trivially copyable and two
// words, so std::function keeps it without allocating.
struct EntryCall {
  DispatcherBase::Entry* m_p;
  void operator()() const { RunEntry(m_p); }
};

// One queued call for a run of posts a pass took together (chained through
// their headers), in place of a call each.
struct PostsCall {
  DispatcherBase::Entry* m_pFirst;
  size_t m_count;
  void operator()() const { m_pFirst->pDispatcher->RunPosts(m_pFirst, m_count); }
};

}  // namespace

thread_local DispatcherBase* DispatcherBase::mt_pDispatcher = nullptr;

DispatcherBase::DispatcherBase() = default;

DispatcherBase::~DispatcherBase() {
  RemoveAll();
  UnsetInit();
  UnsetTerminate();
  // Entries whose queued calls were dropped unrun go with their blocks.
  for (Entry* block : m_entryBlocks) delete[] block;
  if (mt_pDispatcher == this) mt_pDispatcher = nullptr;
}

// Entries come from blocks owned by the dispatcher and are recycled: a post
// then costs no allocation, and nothing outlives the dispatcher.
DispatcherBase::Entry* DispatcherBase::NewEntry() {
  if (!m_pFreeEntries) {
    const size_t kBlock = 256;
    Entry* block = new Entry[kBlock];
    m_entryBlocks.push_back(block);
    for (size_t i = 0; i < kBlock; ++i) {
      block[i].pNext = m_pFreeEntries;
      m_pFreeEntries = &block[i];
    }
  }
  Entry* e = m_pFreeEntries;
  m_pFreeEntries = e->pNext;
  e->pNext = nullptr;
  e->refs = 1;
  e->once = false;
  e->postPending = false;
  e->pDispatcher = this;
  e->pOwner = nullptr;
  return e;
}

void DispatcherBase::CopyAction(Entry* e, const std::function<void()>& action) {
  // A free entry's action is empty: copy straight into it, without the swap
  // an assignment makes (a post's largest cost otherwise).
  e->action.~function();
  try {
    new (&e->action) std::function<void()>(action);
  } catch (...) {
    new (&e->action) std::function<void()>();
    FreeEntry(e);
    throw;
  }
}

void DispatcherBase::Disown(Entry* e) {
  if (!e->pOwner) return;
  e->pOwner->m_pEntry = nullptr;
  e->pOwner->m_pDispatcher = nullptr;
  e->pOwner = nullptr;
}

void DispatcherBase::FreeEntry(Entry* e) {
  e->action = nullptr;  // release what the action holds now
  e->waitObject = nullptr;
  e->pPrev = nullptr;
  e->pNext = m_pFreeEntries;
  m_pFreeEntries = e;
}

void DispatcherBase::SetInit(const std::function<void()>& init) {
  UnsetInit();
  m_pInit = new std::function<void()>(init);
}

void DispatcherBase::UnsetInit() {
  delete m_pInit;
  m_pInit = nullptr;
}

void DispatcherBase::SetTerminate(const std::function<void()>& terminate) {
  UnsetTerminate();
  m_pTerminate = new std::function<void()>(terminate);
}

void DispatcherBase::UnsetTerminate() {
  delete m_pTerminate;
  m_pTerminate = nullptr;
}

DispatcherBase::EntryPtr DispatcherBase::Add(const WaitAction& wa) { return AddWait(wa.waitObject, wa.action); }

DispatcherBase::EntryPtr DispatcherBase::AddWait(waitable::WaitObject w, const std::function<void()>& action) {
  Entry* e = NewEntry();
  CopyAction(e, action);
  QELRC rc = QELWaitSetAdd(&m_waitSet.m_waitSet, w, e);
  m_addResult = rc;
  if (rc < 0) {
    FreeEntry(e);
    return nullptr;
  }
  e->waitObject = w;
  e->inWaitSet = true;
  e->sequence = ++m_sequence;
  QELWaitSetEntrySetSuspendOnReady(e, true);
  List(e);
  return e;
}

void DispatcherBase::List(Entry* e) {
  e->listed = true;
  ++m_registrations;
  e->pPrev = m_pLast;
  if (m_pLast)
    m_pLast->pNext = e;
  else
    m_pFirst = e;
  m_pLast = e;
}

DispatcherBase::EntryPtr DispatcherBase::Post(const std::function<void()>& action) {
  Entry* e = NewEntry();
  e->waitObject = waitable::READY.AsWaitObject();
  CopyAction(e, action);
  e->once = true;
  e->sequence = ++m_sequence;
  e->postPending = true;
  e->prev = nullptr;
  e->next = m_pPosts;
  if (m_pPosts) m_pPosts->prev = e;
  m_pPosts = e;
  m_addResult = QELRC_OK;
  List(e);
  return e;
}

DispatcherBase::EntryPtr DispatcherBase::AddWaitable(waitable::IWaitable& w, const std::function<void()>& action) {
  return AddWait(w.AsWaitObject(), action);
}

void DispatcherBase::Remove(EntryPtr e) {
  QEL_ASSERT_MSG(e, "pEntry");
  Disown(e);
  if (e->inWaitSet) {
    QELWaitSetRemove(&m_waitSet.m_waitSet, e);
    std::vector<QELWaitSetEntry*>& ready = m_waitSet.m_ready;
    for (size_t i = 0; i < ready.size(); ++i) {
      if (ready[i] == e) {
        ready[i] = ready.back();
        ready.pop_back();
        break;
      }
    }
    static_cast<QELWaitSetEntry&>(*e) = QELWaitSetEntry{};
    e->inWaitSet = false;
  }
  if (e->postPending) {
    if (e->prev)
      e->prev->next = e->next;
    else
      m_pPosts = static_cast<Entry*>(e->next);
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
    e->postPending = false;
  }
  if (e->listed) {
    if (e->pPrev)
      e->pPrev->pNext = e->pNext;
    else
      m_pFirst = e->pNext;
    if (e->pNext)
      e->pNext->pPrev = e->pPrev;
    else
      m_pLast = e->pPrev;
    e->pPrev = e->pNext = nullptr;
    e->listed = false;
    --m_registrations;
  }
  if (--e->refs == 0) FreeEntry(e);
}

void DispatcherBase::RemoveWait(waitable::WaitObject w) {
  for (Entry* e = m_pFirst; e;) {
    Entry* next = e->pNext;
    if (e->waitObject == w) Remove(e);
    e = next;
  }
}

void DispatcherBase::RemoveAll() {
  while (m_pFirst) Remove(m_pFirst);
}

void DispatcherBase::Execute(EntryPtr e) {
  ++e->refs;
  GetExecutor().Execute(std::function<void()>(EntryCall{e}));
}

void DispatcherBase::RunPosts(Entry* first, size_t count) {
  // A run still in progress (its call ended by an exception) goes first.
  while (RunNextPost()) {
  }
  m_pPostRun = first;
  m_postRunLeft = count;
  while (RunNextPost()) {
  }
}

bool DispatcherBase::RunNextPost() {
  if (m_postRunLeft == 0) return false;
  Entry* e = m_pPostRun;
  // Read before the action runs: the entry may be freed by then, the next one
  // not (it holds its queued reference).
  m_pPostRun = --m_postRunLeft ? static_cast<Entry*>(e->next) : nullptr;
  RunEntry(e);
  return true;
}

void DispatcherBase::OnExecuted(EntryPtr e) {
  if (--e->refs == 0) {
    FreeEntry(e);
    return;
  }
  if (e->once) {
    Remove(e);
  } else if (e->inWaitSet) {
    e->sequence = ++m_sequence;
    QELWaitSetEntryResume(e);
  }
}

void DispatcherBase::AddPrepareHook(IPrepareHook* hook) { m_prepareHooks.push_back(hook); }

void DispatcherBase::RemovePrepareHook(IPrepareHook* hook) {
  for (size_t i = 0; i < m_prepareHooks.size(); ++i) {
    if (m_prepareHooks[i] == hook) {
      m_prepareHooks.erase(m_prepareHooks.begin() + long(i));
      return;
    }
  }
}

void DispatcherBase::DispatchIteration() {
  for (IPrepareHook* hook : m_prepareHooks) hook->OnPrepareWait();
  QELWaitSet* set = &m_waitSet.m_waitSet;
  std::vector<QELWaitSetEntry*>& ready = m_waitSet.m_ready;
  const bool posts = m_pPosts != nullptr;
  size_t n = size_t(QELWaitSetGetSize(set));
  size_t count = 0;
  if (n > 0) {
    ready.resize(n);
    count = n;
    // Posted work makes the pass a poll. Every other such pass leaves the
    // descriptors (a system call) to the next, which polls them: a stream of
    // posts delays a ready descriptor by one pass at most.
    if (posts && !m_pollSkipped) {
      QELWaitSetCollectTimersAndEvents(set, ready.data(), &count);
      m_pollSkipped = true;
    } else {
      QELWaitSetWait(set, ready.data(), &count, !posts);
      m_pollSkipped = false;
    }
  }
  ready.resize(count);
  if (count == 0 && !posts) {
    Exit();
    return;
  }
  // The report's order: due timers, then set events and posts together,
  // newest first, then descriptors.
  const QELPosixWaitPool* timerPool = &set->timer.base;
  const QELPosixWaitPool* eventPool = &set->event.base;
  size_t i = 0;
  for (; i < count && ready[i]->pool == timerPool; ++i) Execute(static_cast<Entry*>(ready[i]));
  Entry* post = m_pPosts;
  m_pPosts = nullptr;
  // Consecutive posts go as one call; their header links stay as they are,
  // chaining the run.
  Entry* run = nullptr;
  size_t runLength = 0;
  for (;;) {
    Entry* event = i < count && ready[i]->pool == eventPool ? static_cast<Entry*>(ready[i]) : nullptr;
    if (post && (!event || post->sequence > event->sequence)) {
      post->postPending = false;
      ++post->refs;
      if (runLength++ == 0) run = post;
      post = static_cast<Entry*>(post->next);
      continue;
    }
    if (runLength) {
      GetExecutor().Execute(std::function<void()>(PostsCall{run, runLength}));
      runLength = 0;
    }
    if (!event) break;
    Execute(event);
    ++i;
  }
  for (; i < count; ++i) Execute(static_cast<Entry*>(ready[i]));
  ready.clear();
}

void DispatcherBase::Dispatch() {
  RunInContext([this](unsigned const& level) {
    while (m_depth == int(level)) DispatchIteration();
  });
}

void DispatcherBase::DispatchOnce() {
  RunInContext([this](unsigned const& level) {
    if (m_depth == int(level)) DispatchIteration();
  });
}

void DispatcherBase::Exit() { --m_depth; }

void DispatcherBase::Init() {
  if (m_pInit) (*m_pInit)();
}

void DispatcherBase::Terminate() {
  if (m_pTerminate) (*m_pTerminate)();
}

void DispatcherBase::RunInContext(std::function<void(unsigned const&)> run) {
  DispatcherBase* saved = mt_pDispatcher;
  mt_pDispatcher = this;
  const unsigned level = unsigned(++m_depth);
  // Whatever leaves this run, the thread's current dispatcher and the depth
  // of the enclosing run come back, so nothing touches a destroyed loop and
  // an enclosing loop that catches goes on.
  struct Restore {
    DispatcherBase* self;
    DispatcherBase* saved;
    unsigned level;
    bool done = false;
    ~Restore() {
      if (!done && self->m_depth >= int(level)) self->m_depth = int(level) - 1;
      mt_pDispatcher = saved;
    }
  } restore{this, saved, level};
  if (level == 1) Init();
  OnStartInstance();
  run(level);
  OnStopInstance();
  if (m_depth == int(level)) --m_depth;
  restore.done = true;
  if (level == 1 && m_depth == 0) Terminate();
}

QExecutorDispatcher::~QExecutorDispatcher() {
  // Queued calls are dropped unrun; each gives back its reference.
  m_executor.Clear();
}

void QExecutorDispatcher::Drain() {
  // Unlinked before it runs: a nested loop inside the action drains the rest,
  // the rest of a run of posts first.
  for (;;) {
    if (RunNextPost()) continue;
    if (m_executor.Empty()) return;
    std::function<void()> action = m_executor.Take();
    action();
  }
}

void QExecutorDispatcher::DispatchIteration() {
  DispatcherBase::DispatchIteration();
  Drain();
}

static DispatcherBase& Current() {
  DispatcherBase* d = DispatcherBase::Get();
  QEL_ASSERT_MSG(d, "Dispatcher::Get()");
  return *d;
}

DispatcherBase::EntryPtr Dispatch(waitable::WaitObject w, const std::function<void()>& action, QELBool once) {
  DispatcherBase& d = Current();
  if (once && w == waitable::READY.AsWaitObject()) return d.Post(action);
  DispatcherBase::EntryPtr e = d.AddWait(w, action);
  if (!e) throw exception::RCException(d.GetAddResult());
  e->once = once;
  return e;
}

DispatcherBase::EntryPtr Dispatch(waitable::IWaitable& w, const std::function<void()>& action, QELBool once) {
  return Dispatch(w.AsWaitObject(), action, once);
}

WaitAction Undispatch(DispatcherBase::EntryPtr e) {
  DispatcherBase& d = Current();
  QEL_ASSERT_MSG(e != nullptr, "pEntry != nullptr");
  WaitAction copy{e->waitObject, e->action};
  d.Remove(e);
  return copy;
}

void Undispatch(waitable::IWaitable& w) { Current().RemoveWaitable(w); }
void Undispatch(waitable::WaitObject w) { Current().RemoveWait(w); }

void Registration::Add(waitable::WaitObject w, const std::function<void()>& action, bool once) {
  if (m_pEntry) return;
  DispatcherBase& d = Current();
  DispatcherBase::EntryPtr e = Dispatch(w, action, once);
  e->pOwner = this;
  m_pEntry = e;
  m_pDispatcher = &d;
}

void Registration::Remove() {
  if (!m_pEntry) return;
  // Remove clears this handle through the entry's owner link.
  m_pDispatcher->Remove(m_pEntry);
}

Dispatched::Dispatched(waitable::IWaitable& w, const std::function<void()>& action) {
  m_registration.Add(w, action);
  QEL_ASSERT_MSG(m_registration.Present(), "m_pEntry");
}

}  // namespace dispatch
