#include "app/workflow.hpp"

namespace quorvantis::app {

support::Status RunClientWorkflow(const config::Config&) {
  return support::fail("tunnel runs are not available in this build yet (the control plane is not built)");
}

}  // namespace quorvantis::app
