#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class UniqueFd;

// A simulated camera in a fresh temporary directory (below `parent`).
// Constructing one points SIM_ROOT of this process at it; the destructor
// removes the directory.
class SimUnit {
public:
    explicit SimUnit(const char* parent = "/tmp");
    ~SimUnit();
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    const std::string& root() const { return root_; }
    // Empties the unit and lays out its folders again, as a fresh one.
    void reset() const;
    // Where a path of the unit ("/proc/mtd") lives on the host.
    std::string path(std::string_view unit_path) const;

    void write_file(std::string_view unit_path, std::string_view content) const;
    void write_bytes(std::string_view unit_path, const std::vector<std::uint8_t>& bytes) const;
    std::string read_file(std::string_view unit_path) const;
    // The file's text, or "" when there is no such file.
    std::string read_file_or_empty(std::string_view unit_path) const;
    std::vector<std::uint8_t> read_bytes(std::string_view unit_path) const;
    bool exists(std::string_view unit_path) const;
    void remove(std::string_view unit_path) const;
    void make_dir(std::string_view unit_path) const;

    // /dev/mtdN of `size` bytes, all 0xFF (erased), with its geometry file.
    // `extra` is appended to the geometry (e.g. "bad=3\nerase_fail=1\n").
    void add_nand(int n, std::uint32_t size, std::uint32_t erasesize = 0x80000,
                  std::uint32_t writesize = 2048, std::uint32_t oobsize = 64,
                  std::string_view extra = {}) const;
    void add_nor(int n, std::uint32_t size, std::uint32_t erasesize = 0x80000) const;

private:
    void empty_folder(const UniqueFd& dir, const std::string& unit_path) const;
    void write_erased(std::string_view unit_path, std::uint32_t size) const;

    std::string root_;
    std::string pool_; // device data files a reset took away, by name, for reuse
};

// The erases and writes traced on the unit so far ($SIM_ROOT/flash.log),
// one per element: operation k of a run is element k - 1.
std::vector<std::string> flash_operations(const SimUnit& unit);
// The numbers (from 1) of the first and the last of `ops` on the device
// `node` ("/dev/mtd0"); {0, 0} when there is none.
std::pair<int, int> operations_on(const std::vector<std::string>& ops, std::string_view node);

// The result log /mnt/nand/upfw.log: the code block and the message block,
// each up to its zero; "(none)" without a log, "(size N)" for one that is
// not 512 bytes.
std::pair<std::string, std::string> result_log(const SimUnit& unit);

// Result of running a program to its end.
struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv[0] with argv, the current environment plus `env` ("NAME=value"),
// and waits for it (killing it after ten minutes). Standard input is
// /dev/null. Defined with BackgroundProcess.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
