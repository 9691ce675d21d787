// Process entry: settings, start-up steps, route table, then serve until killed.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/routes.hpp"
#include "camera/gmsl.hpp"
#include "common/atomic_file.hpp"
#include "common/service_notify.hpp"
#include "common/settings.hpp"
#include "device/metrics.hpp"
#include "docker/handlers.hpp"
#include "update/inventory.hpp"

namespace {

// Requests still running when the service is told to stop get this long to finish.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
    // The one option: the version of the Debian package the binary was built for.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kestal-zozurizadaz %s\n", KS_PACKAGE_VERSION);
        return 0;
    }
    // Diagnostic lines reach the journal (a socket, not a terminal) as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that goes away mid-answer must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGTERM (systemd's stop) and SIGINT are taken by one thread with sigwait(); every thread
    // started from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    auto settings = common::LoadSettings("conf/settings.cfg");
    if (!settings.ok()) {
        std::fprintf(stderr, "settings: %s\n", settings.error().c_str());
        return 1;
    }
    common::SetDeviceRoot(settings->DeviceRoot);
    // Temporary files of replaces that a crash or power cut interrupted.
    for (const std::string& dir :
         {std::string("conf"), std::string("."),
          common::DevicePath("/opt/kestal/config/gmsl_camera"),
          common::DevicePath("/opt/kestal/config/sync"), common::DevicePath("/etc/docker"),
          common::DevicePath("/etc/apt/sources.list.d"),
          common::DevicePath("/opt/kestal/edgeservice/var/db/edgeservice/agent-conf")}) {
        common::RemoveStaleTemporaries(dir);
    }
    device::metrics::InitCpuUsage();
    docker::initDockerDaemon(settings->DefaultInsecureRegistry);
    camera::InitGmsl();

    auto engine = app::InitRouter(*settings);
    update::InitUpdataConfig();
    if (auto listening = engine->Listen(settings->ListenAddress); !listening.ok()) {
        std::fprintf(stderr, "%s\n", listening.error().c_str());
        return 1;
    }
    // Under systemd (Type=notify) the unit becomes active once the port accepts connections;
    // without NOTIFY_SOCKET these calls do nothing.
    if (auto ready =
            common::NotifyServiceManager("READY=1\nSTATUS=Listening on " + settings->ListenAddress);
        !ready.ok()) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
    }
    // On a stop signal: no new connections, connections waiting for a request close, running
    // requests get a few seconds to finish; then the process ends with status 0.
    std::thread stopper([&engine, stopSignals] {
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        (void)common::NotifyServiceManager("STOPPING=1");  // stopping goes on either way
        engine->Shutdown(kStopGrace);
        std::fflush(nullptr);
        std::_Exit(0);
    });
    engine->Serve();
    stopper.join();  // Serve() returns only once a stop began; the stopper ends the process
    return 0;
}
