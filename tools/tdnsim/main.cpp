// tdnsim: runs the module on a simulated machine, the way a user tries the driver out.
#include "limiter_run.h"
#include "machine.h"
#include "options.h"
#include "scene.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    tdnsim::Options options;
    std::string error;
    if (!tdnsim::ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tdnsim: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(tdnsim::Usage(), stdout);
        return 0;
    }
    if (!options.limiterFile.empty()) return tdnsim::RunLimiter(options);
    if (!options.frameTimesFile.empty()) {
        std::fprintf(stderr, "tdnsim: --frame-times needs --limiter\n");
        return 2;
    }
    return tdnsim::Run(options);
}
