/*
 * Runs programs through the platform's shell and moves whole files between disk and memory.
 * run_program quotes each argument, joins them into one line with redirections into two files,
 * hands it to std::system and reads those files back into a ProcessResult. The two file names are
 * fixed, so runs that overlap need scratch folders of their own. Output read back from a run turns
 * up empty when its file cannot be opened, while read_bytes and write_bytes throw instead.
 */
#include "process.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace recording_tests {
namespace {

// One argument quoted for the shell that std::system hands the line to.
std::string quote(const std::string& arg) {
#ifdef _WIN32
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
#else
    // Inside single quotes the POSIX shell takes every byte literally except
    // the single quote itself, which is closed, escaped and reopened.
    std::string quoted = "'";
    for (char c : arg) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
#endif
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// On POSIX std::system returns a wait status, so the exit code has to be unpacked from it. A shell
// that could not be started and an end by a signal both come out as -1.
int decode_status(int status) {
#ifdef _WIN32
    return status;
#else
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
#endif
}

}  // namespace

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

ProcessResult run_program(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    if (args.empty()) throw std::invalid_argument("run_program needs a program to run");
    const std::filesystem::path out_file = scratch / "stdout.txt";
    const std::filesystem::path err_file = scratch / "stderr.txt";

    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        line += quote(arg);
    }
#ifdef _WIN32
    line += " <NUL";
#else
    line += " </dev/null";
#endif
    line += " >" + quote(utf8(out_file)) + " 2>" + quote(utf8(err_file));
#ifdef _WIN32
    // cmd.exe strips one pair of outer quotes from the whole line.
    line = "\"" + line + "\"";
#endif

    ProcessResult result;
    result.exit_code = decode_status(std::system(line.c_str()));
    result.out = read_text(out_file);
    result.err = read_text(err_file);
    return result;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path_var = std::getenv("PATH");
    if (path_var == nullptr) return std::nullopt;
#ifdef _WIN32
    const char separator = ';';
    const std::string file_name = name + ".exe";
#else
    const char separator = ':';
    const std::string& file_name = name;
#endif
    std::istringstream folders{std::string(path_var)};
    std::string folder;
    while (std::getline(folders, folder, separator)) {
        // An empty entry, as between two separators in a row, is skipped rather than taken as the
        // current folder.
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / file_name;
        std::error_code ec;
        // The error code overload keeps an unreadable folder from throwing; the search then just
        // goes on.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + utf8(path));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a write that fails only then, as on a full disk, still
    // trips the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + utf8(path));
}

}  // namespace recording_tests
