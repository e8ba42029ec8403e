#include "framework/set/queue.h"

#include "framework/buffer/buffer.h"

// The instantiation the channel input queues use, built once here.
template class set::Queue<buffer::HeapBuffer*>;
template class set::WaitableQueueBase<buffer::HeapBuffer*, waitable::FastEvent>;
template class set::WaitableQueue<buffer::HeapBuffer*>;
