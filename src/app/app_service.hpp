#pragma once
// AppService: something that runs on RelayApp's I/O thread beside the relay
// (the status page) and must end before the relay does.
//
// Thread rule: created, stopped and destroyed on the I/O thread.

#include <functional>

namespace quorvane {

class AppService {
 public:
  virtual ~AppService() = default;
  // Ends every operation of the service; done runs (on the I/O thread, once)
  // when none is pending any more, so the service may then be destroyed.
  virtual void Stop(std::function<void()> done) = 0;
};

}  // namespace quorvane
