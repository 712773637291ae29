// quillfern-server: a subcommand when the first argument names one, else the server.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/dispatch.h"
#include "cmd/server/start.h"
#include "internal/server/api/funcs.h"
#include "internal/server/diag/log.h"

int main(int argc, char** argv) {
  try {
    // The page templates are parsed before anything else; a broken set never starts. main owns
    // them for the life of the process.
    quillfern::Result<std::unique_ptr<quillfern::tmpl::Set>> templates =
        quillfern::api::ParsePageTemplates();
    if (!templates) {
      quillfern::diag::Logf("quillfern-server: {}", templates.error().text());
      return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (quillfern::cmd::Dispatched d = quillfern::cmd::dispatch(args); d.taken) return d.status;
    return quillfern::cmd::runServer(args, **templates);
  } catch (const std::exception& e) {
    quillfern::diag::Logf("quillfern-server: {}", e.what());
    return 1;
  }
}
