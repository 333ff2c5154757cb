// Runs a fuzz body on pseudo-random inputs from a fixed seed, so the same
// inputs run on every machine and under every compiler, libFuzzer or not.
// Usage: <driver> [iterations] [seed]

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    const unsigned long iterations = argc > 1 ? std::stoul(argv[1]) : 20000;
    const unsigned long long seed = argc > 2 ? std::stoull(argv[2]) : 1;
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::size_t> length(0, 600);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> input;
    for (unsigned long i = 0; i < iterations; ++i) {
        input.resize(length(random));
        for (std::uint8_t& b : input) {
            b = static_cast<std::uint8_t>(byte(random));
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%lu inputs from seed %llu passed\n", iterations, seed);
    return 0;
}
