#pragma once
// A pooled worker that is about to wait for the network (a client's bytes, an upstream's
// answer, room to write) says so for the time of the wait: the pool then lets another worker
// take events meanwhile. Outside a pooled worker it does nothing.

namespace http {

class Engine;

class BlockingWait {
  public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

  private:
    Engine* engine_;
};

}  // namespace http
