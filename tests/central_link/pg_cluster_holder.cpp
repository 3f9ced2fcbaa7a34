// A process that starts a test server and then waits to be ended, as a test
// program that ctest's timeout kills would: test_pg_cluster ends it in ways
// that run no destructor and looks for the server afterwards.
//
// Prints "<postmaster pid> <cluster directory>" once the server takes
// connections, then waits; on "abort" in its standard input it aborts.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <sys/resource.h>

#include <QCoreApplication>

#include "pg_cluster.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tarnwick::test::PgCluster cluster;
    if (!cluster.init() || !cluster.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(cluster.error()));
        return 2;
    }
    std::printf("%d %s\n", int(cluster.postmasterPid()), qPrintable(cluster.path()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "abort") {
            // As a sanitizer's abort_on_error ends a test, without a core file.
            const rlimit none {0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            std::abort();
        }
    }
    // Standard input closed: the test is done with it.
    return 0;
}
