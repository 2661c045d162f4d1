/*
 * Gives its callers the executor of one shared queue, made on the first call.
 */
#include "ui/qt/images/SvgDrawingQueue.h"

#include "platform/SerialQueue.h"

namespace quorvel {

asio::any_io_executor svgDrawingExecutor() {
  static platform::SerialQueue* const queue =
      platform::SerialQueue::withOwnThread("qiv.quorvel.svg").release();
  return queue->executor();
}

}  // namespace quorvel
