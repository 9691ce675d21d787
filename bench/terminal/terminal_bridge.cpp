// The browser terminal against a direct ssh client, on a real sshd on loopback with a real
// account (needs root, sshd, sshpass):
//   - 50 MB of shell output ("head -c" of a text file) through the WebSocket bridge, and the
//     same through `ssh -tt` with its output to /dev/null; both include connecting and login;
//   - the round trip of one keystroke: a character typed into an idle shell until its echo
//     arrives (p50 and p99 as counters).
// Run: build/release/bench/bench_terminal_bridge (or build/default/...).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fixtures.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long kBytes = 50'000'000;

struct Setup {
    termtest::TestUser user;
    std::unique_ptr<termtest::SshServer> sshd;
    e2e::Service service;
    std::string cookie;
    testutil::TempDir dir{"ks-bench-term-"};
    std::string file;
    std::string failure;

    Setup() {
        if (!user.Ok()) {
            failure = "cannot create the account";
            return;
        }
        sshd = std::make_unique<termtest::SshServer>(user.Name());
        if (!sshd->Start("bench_host")) {
            failure = "sshd did not start";
            return;
        }
        if (!service.Start()) {
            failure = "service did not start";
            return;
        }
        cookie = e2e::LoginCookie(service.Port());
        file = dir.Path() + "/data.txt";
        // Base64 text: 50 MB of printable lines, readable by the account.
        e2e::Shell("chmod 755 '" + dir.Path() + "' && head -c 40000000 /dev/urandom | base64 > '" +
                   file + "' && chmod 644 '" + file + "'");
    }
    ~Setup() {
        // The harness removes its login account in a test environment, which does not run here.
        if (!e2e::SudoUser().empty()) {
            e2e::Shell("userdel " + e2e::SudoUser() + " >/dev/null 2>&1");
        }
    }
    std::string Target() const {
        return "/api/webssh/ws?cols=200&rows=50&msg=" +
               termtest::LoginMsg(user.Name(), user.Password(), "127.0.0.1", sshd->Port());
    }
};

Setup* gSetup = nullptr;

bool OpenTerminal(termtest::WsClient& ws) {
    if (!ws.Connect(gSetup->service.Port(), gSetup->Target(), gSetup->cookie).empty()) {
        return false;
    }
    ws.Send("echo READY$((1+1))\n");
    return ws.ReadUntil("READY2", 15s);
}

void BM_Bridge50MB(benchmark::State& state) {
    for (auto _ : state) {
        termtest::WsClient ws;
        if (!OpenTerminal(ws)) {
            state.SkipWithError("terminal did not open");
            return;
        }
        ws.KeepMessages(false);
        ws.Send("head -c " + std::to_string(kBytes) + " " + gSetup->file + "; echo END$((2+3))\n");
        size_t bytes = 0;
        std::string tail;  // the end of the output so far, for a marker split across messages
        auto deadline = std::chrono::steady_clock::now() + 120s;
        for (bool done = false; !done;) {
            auto m = ws.Next(10s);
            if (!m || std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "stopped after %zu bytes\n", bytes);
                state.SkipWithError("output stopped");
                return;
            }
            bytes += m->data.size();
            tail += m->data.size() > 64 ? m->data.substr(m->data.size() - 64) : m->data;
            done = tail.find("END5") != std::string::npos;
            if (tail.size() > 64) {
                tail.erase(0, tail.size() - 64);
            }
        }
        state.counters["MB_received"] = static_cast<double>(bytes) / 1e6;
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_DirectSsh50MB(benchmark::State& state) {
    const std::string command =
        "sshpass -p '" + gSetup->user.Password() +
        "' ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
        std::to_string(gSetup->sshd->Port()) + " " + gSetup->user.Name() + "@127.0.0.1 'head -c " +
        std::to_string(kBytes) + " " + gSetup->file + "' >/dev/null";
    for (auto _ : state) {
        if (e2e::Shell(command) != 0) {
            state.SkipWithError("ssh failed (is sshpass installed?)");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_KeystrokeEcho(benchmark::State& state) {
    termtest::WsClient ws;
    if (!OpenTerminal(ws)) {
        state.SkipWithError("terminal did not open");
        return;
    }
    // Let the prompt settle.
    while (ws.Next(300ms)) {
    }
    ws.KeepMessages(false);
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ws.Send("x");
        auto echo = ws.Next(5s);
        auto took = std::chrono::steady_clock::now() - start;
        if (!echo || echo->data.find('x') == std::string::npos) {
            state.SkipWithError("no echo");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(std::chrono::duration<double, std::micro>(took).count());
        // Rub the character out again (its echo is not timed).
        ws.Send("\x7f");
        ws.Next(5s);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    }
}

BENCHMARK(BM_Bridge50MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DirectSsh50MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (::geteuid() != 0 || !termtest::SshSkipReason().empty() || e2e::SudoUser().empty()) {
        std::fprintf(stderr, "bench_terminal_bridge: needs root, sshd and useradd\n");
        return 1;
    }
    gSetup = new Setup;
    if (!gSetup->failure.empty()) {
        std::fprintf(stderr, "bench_terminal_bridge: %s\n", gSetup->failure.c_str());
        delete gSetup;
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gSetup;
    return 0;
}
