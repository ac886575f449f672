#include "common/unique_fd.h"
#include "tools/mkupfw/image_builder.h"
#include "tools/mkupfw/image_signer.h"
#include "tools/mkupfw/output_file.h"
#include "update/image/image_file.h"
#include "update/trust/image_trust.h"
#include "update/trust/keys.h"
#include "update/trust/signed_manifest.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>

namespace {

// The fill sizes and the start at byte 2048 repeat what component_alignment and image_header_size
// define, so they have to change together.
constexpr const char usage_text[] =
    "Usage: mkupfw -o FILE [COMPONENT FILE]... [--version-KIND VERSION]... [--date DATE] [--ai MASK]\n"
    "              [--sign BASENAME.key]\n"
    "       mkupfw --sign BASENAME.key -i IMAGE -o SIGNED\n"
    "       mkupfw --verify FILE [--key BASENAME.pub]\n"
    "       mkupfw --keygen BASENAME\n"
    "Packs component files into an upgrade image, signs an unsigned one, or checks\n"
    "the CRCs of one as the camera does before it installs it, or makes a signing\n"
    "key pair.\n"
    "\n"
    "  -o, --output FILE        the image to write; replaced only once it is complete\n"
    "      --cmd FILE           the release's update program (slot 0)\n"
    "      --bld FILE           boot loader, first build (slot 1)\n"
    "      --ker FILE           kernel (slot 2)\n"
    "      --fs FILE            root filesystem (slot 3)\n"
    "      --tool FILE          auxiliary configuration file (slot 4)\n"
    "      --bld2 FILE          boot loader, second build (slot 5)\n"
    "      --version-KIND V     version of KIND (cmd, bld, ker, fs, tool, bld2) as a.b.c.d\n"
    "                           or 0xHHHHHHHH; default 0.0.0.0\n"
    "      --date DATE          build date as YYYY-MM-DD or packed 0xYYYYMMDD;\n"
    "                           default: SOURCE_DATE_EPOCH if set, else today (UTC)\n"
    "      --ai MASK            AI capability mask (bits 0-3, 5, 6), decimal or 0x...; default 0\n"
    "      --sign KEY           append a signature trailer made with the secret key KEY\n"
    "  -i, --input IMAGE        with --sign and -o: check the unsigned image IMAGE (header,\n"
    "                           CRCs, no trailer, nothing after the last entry) and write\n"
    "                           it with its trailer to the -o file, never IMAGE itself\n"
    "      --verify FILE        check every present entry's CRC-32 and print the entries;\n"
    "                           for a signed image also its digests and key id\n"
    "      --key PUB            with --verify: succeed only when PUB signed FILE\n"
    "      --keygen BASENAME    write a new key pair: BASENAME.key (secret, mode 0600)\n"
    "                           and BASENAME.pub (for /etc/upfw/keys on the camera)\n"
    "  -h, --help               this text\n"
    "\n"
    "Components are packed from byte 2048 on in slot order, each filled with 0xFF\n"
    "to a multiple of 2048 bytes (boot loaders: 131072); kinds without a file take\n"
    "no space.\n";

// Codes from 1000 up cannot collide with the characters getopt_long returns for short options.
// Adding the ImageKind lets parse get the slot back by subtraction: --version-fs returns 2003,
// which is slot 3. The gaps of 1000 keep the two ranges apart.
constexpr int opt_component = 1000; // + ImageKind
constexpr int opt_version = 2000;   // + ImageKind
constexpr int opt_date = 3000;
constexpr int opt_ai = 3001;
constexpr int opt_verify = 3002;
constexpr int opt_sign = 3003;
constexpr int opt_key = 3004;
constexpr int opt_keygen = 3005;

// The last digit added to a code must match the order of ImageKind, or a file would land in
// another slot. The all-zero entry ends the table for getopt_long and is included in the 22, so a
// new option needs a larger count.
constexpr std::array<option, 22> long_options = {{
    {"output", required_argument, nullptr, 'o'},
    {"input", required_argument, nullptr, 'i'},
    {"help", no_argument, nullptr, 'h'},
    {"cmd", required_argument, nullptr, opt_component + 0},
    {"bld", required_argument, nullptr, opt_component + 1},
    {"ker", required_argument, nullptr, opt_component + 2},
    {"fs", required_argument, nullptr, opt_component + 3},
    {"tool", required_argument, nullptr, opt_component + 4},
    {"bld2", required_argument, nullptr, opt_component + 5},
    {"version-cmd", required_argument, nullptr, opt_version + 0},
    {"version-bld", required_argument, nullptr, opt_version + 1},
    {"version-ker", required_argument, nullptr, opt_version + 2},
    {"version-fs", required_argument, nullptr, opt_version + 3},
    {"version-tool", required_argument, nullptr, opt_version + 4},
    {"version-bld2", required_argument, nullptr, opt_version + 5},
    {"date", required_argument, nullptr, opt_date},
    {"ai", required_argument, nullptr, opt_ai},
    {"verify", required_argument, nullptr, opt_verify},
    {"sign", required_argument, nullptr, opt_sign},
    {"key", required_argument, nullptr, opt_key},
    {"keygen", required_argument, nullptr, opt_keygen},
    {nullptr, 0, nullptr, 0},
}};

// The options that shape a packed image and mean nothing to one signed as it is.
constexpr bool packing_option(int code)
{
    return (code >= opt_component && code < opt_component + image_kind_count) ||
           (code >= opt_version && code < opt_version + image_kind_count) || code == opt_date || code == opt_ai;
}

// A whole unsigned number, decimal or 0x-prefixed hexadecimal.
bool parse_number(const char* text, std::uint64_t max, std::uint64_t& value)
{
    // strtoull would skip a leading space and accept a sign, even turning a negative number into a
    // large positive one, so these are refused first, as is empty text.
    if (!*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    // The base is given explicitly, so a leading zero does not mean octal: "010" is ten. errno is
    // cleared beforehand because strtoull reports overflow only through it. An end pointer still
    // at the start means there were no digits, as in "0x", and one short of the terminator means
    // trailing text. value is written only on success.
    const unsigned long long v = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
    if (errno || end == (hex ? text + 2 : text) || *end || v > max)
        return false;
    value = v;
    return true;
}

// Takes either the packed hexadecimal form, used as it is, or four decimal parts. version is left
// alone when the text is refused.
bool parse_version(const char* text, FirmwareVersion& version)
{
    std::uint64_t v = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!parse_number(text, 0xFFFFFFFF, v))
            return false;
        version = static_cast<FirmwareVersion>(v);
        return true;
    }
    unsigned a, b, c, d;
    int used = 0;
    if (std::sscanf(text, "%3u.%3u.%3u.%3u%n", &a, &b, &c, &d, &used) != 4 || text[used] != '\0' ||
        a > 255 || b > 255 || c > 255 || d > 255 || text[0] == ' ')
        return false;
    version = make_version(a, b, c, d);
    return true;
}

// Checks ranges, not the calendar: month lengths are not considered, so 2023-02-31 passes. The
// year limit matters for the text form, whose five digits could reach 99999, while the packed date
// has 16 bits for the year.
bool valid_date(unsigned year, unsigned month, unsigned day)
{
    return year <= 0xFFFF && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool parse_date(const char* text, PackedDate& date)
{
    std::uint64_t v = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!parse_number(text, 0xFFFFFFFF, v))
            return false;
        // The packed form is split only to check its parts; the number itself is stored unchanged.
        const DateParts d = split_date(static_cast<PackedDate>(v));
        if (!valid_date(d.year, d.month, d.day))
            return false;
        date = static_cast<PackedDate>(v);
        return true;
    }
    unsigned year, month, day;
    int used = 0;
    if (std::sscanf(text, "%5u-%2u-%2u%n", &year, &month, &day, &used) != 3 || text[used] != '\0' ||
        !valid_date(year, month, day) || text[0] == ' ')
        return false;
    date = make_date(year, month, day);
    return true;
}

// SOURCE_DATE_EPOCH keeps release builds reproducible; otherwise today.
bool default_date(PackedDate& date)
{
    std::time_t now = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        std::uint64_t v = 0;
        // A variable that is set but empty or malformed is an error, not a reason to fall back to
        // today: a release build would otherwise get a changing date unnoticed.
        if (!parse_number(epoch, 0x7FFFFFFFFFFF, v)) {
            std::fprintf(stderr, "mkupfw: SOURCE_DATE_EPOCH is not a number of seconds: %s\n", epoch);
            return false;
        }
        now = static_cast<std::time_t>(v);
    }
    std::tm tm{};
    // UTC makes the same number of seconds give the same date on hosts in different time zones.
    // tm_year counts from 1900 and tm_mon from 0, so 0 seconds gives 70 + 1900, 0 + 1 and 1, which
    // is 1970-01-01.
    if (!gmtime_r(&now, &tm))
        return false;
    date = make_date(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday));
    return true;
}

// fmt is used as a printf format and must hold exactly one %s, which is why callers with a fixed
// message pass "%s" and the message as arg. The result is the exit status, so parse can return it
// directly.
int usage_error(const char* fmt, const char* arg)
{
    std::fputs("mkupfw: ", stderr);
    std::fprintf(stderr, fmt, arg);
    std::fputs("\nTry 'mkupfw --help'.\n", stderr);
    return 2;
}

// What the command line asked for. The strings point into argv, and a null pointer means the
// option was not given; when an option is repeated, the last value stands. plan is filled in two
// steps: parse sets versions, date and AI mask, and build adds the opened inputs.
struct Request {
    const char* verify = nullptr;
    const char* key = nullptr;    // --key: the public key --verify insists on
    const char* sign = nullptr;   // --sign: the secret key
    const char* keygen = nullptr; // --keygen: the key pair's base name
    const char* output = nullptr;
    const char* input = nullptr;  // -i: an unsigned image to sign
    bool packing = false;         // a component, --version-KIND, --date or --ai was given
    std::array<const char*, image_kind_count> files{};
    mkupfw::ImagePlan plan;
    bool date_given = false;
};

// 0 to build, 1 when --help was answered, or the exit status of an error.
int parse(int argc, char* argv[], Request& req)
{
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, ":o:i:h", long_options.data(), nullptr)) != -1) {
        req.packing = req.packing || packing_option(code);
        if (code == 'o') {
            req.output = optarg;
        } else if (code == 'i') {
            req.input = optarg;
        } else if (code == 'h') {
            std::fputs(usage_text, stdout);
            return 1;
        } else if (code >= opt_component && code < opt_component + image_kind_count) {
            req.files[code - opt_component] = optarg;
        } else if (code >= opt_version && code < opt_version + image_kind_count) {
            if (!parse_version(optarg, req.plan.versions[code - opt_version]))
                return usage_error("bad version '%s' (a.b.c.d with each part 0-255, or 0xHHHHHHHH)", optarg);
        } else if (code == opt_date) {
            if (!parse_date(optarg, req.plan.date))
                return usage_error("bad date '%s' (YYYY-MM-DD or 0xYYYYMMDD)", optarg);
            req.date_given = true;
        } else if (code == opt_verify) {
            req.verify = optarg;
        } else if (code == opt_key) {
            req.key = optarg;
        } else if (code == opt_sign) {
            req.sign = optarg;
        } else if (code == opt_keygen) {
            req.keygen = optarg;
        } else if (code == opt_ai) {
            if (!parse_number(optarg, UINT64_MAX, req.plan.ai_upfw_val))
                return usage_error("bad AI mask '%s'", optarg);
            // A mask the camera cannot read is a bad value like any other.
            if (req.plan.ai_upfw_val & ~mkupfw::ai_defined_bits) {
                std::array<char, 128> why{};
                std::snprintf(why.data(), why.size(),
                              "AI mask 0x%" PRIx64 " sets bits that belong to no AI capability (allowed: 0x%" PRIx64 ")",
                              req.plan.ai_upfw_val, mkupfw::ai_defined_bits);
                return usage_error("%s", why.data());
            }
        } else if (code == ':') {
            return usage_error("option '%s' needs a value", argv[optind - 1]);
        } else {
            return usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usage_error("unexpected argument '%s'", argv[optind]);
    if (!!req.verify + !!req.keygen + !!req.output > 1)
        return usage_error("%s", "give one of -o, --verify and --keygen");
    if (req.key && !req.verify)
        return usage_error("%s", "--key goes with --verify");
    if (req.input && (!req.sign || !req.output))
        return usage_error("%s", "-i goes with --sign KEY and -o SIGNED");
    if (req.sign && !req.output)
        return usage_error("%s", "--sign goes with -o");
    if (req.input && req.packing)
        return usage_error("%s", "-i signs an image as it is: no component, --version-KIND, --date or --ai");
    if (req.input || req.verify || req.keygen)
        return 0;
    if (!req.output)
        return usage_error("%s", "no output file given (-o FILE)");
    if (!req.date_given && !default_date(req.plan.date))
        return 2;
    return 0;
}

// Packs the image, signed when a key was given, into a file that replaces
// the output only once it is complete.
int build(Request& req)
{
    // The key is read before anything else, so an unusable key file ends the run before the output
    // is created or a large image is packed.
    mkupfw::SigningKey signing_key;
    if (req.sign && mkupfw::read_signing_key(req.sign, signing_key) != 0)
        return 1;

    // These own the descriptors, while the plan only borrows their numbers, so the array must stay
    // alive until build_upgrade_image has returned. Slots without a file keep fd -1 in the plan;
    // with no files at all, the image is just the header.
    std::array<UniqueFd, image_kind_count> inputs;
    for (int i = 0; i < image_kind_count; ++i) {
        if (!req.files[i])
            continue;
        inputs[i].reset(::open(req.files[i], O_RDONLY | O_CLOEXEC));
        if (!inputs[i].valid()) {
            std::fprintf(stderr, "mkupfw: %s component %s: %s\n", image_kind_names[i], req.files[i], std::strerror(errno));
            return 1;
        }
        req.plan.inputs[i] = {inputs[i].get(), req.files[i]};
    }

    mkupfw::OutputFile out;
    if (out.create(req.output) != 0)
        return 1;
    ImageHeader header;
    // The order matters and || stops at the first failure: signing needs the finished image, and
    // the commit must come after the trailer is written so that an incomplete or unsigned file is
    // not put in place.
    if (mkupfw::build_upgrade_image(req.plan, out.fd(), header) != 0 ||
        (req.sign && trust::sign_image(out.fd(), signing_key.secret, signing_key.public_key) != 0) ||
        out.commit() != 0)
        return 1;
    return 0;
}

// Signs an image packed elsewhere, on a host that holds the key.
int sign_existing(const Request& req)
{
    mkupfw::SigningKey signing_key;
    if (mkupfw::read_signing_key(req.sign, signing_key) != 0)
        return 1;
    return mkupfw::sign_existing_image(req.input, req.output, signing_key) == 0 ? 0 : 1;
}

// Writes the key pair and prints its id, the same kind of text that verify prints for a signed
// image, so the two can be compared.
int keygen(const char* basename)
{
    trust::KeyId id;
    if (trust::generate_key_files(basename, id) != 0)
        return 1;
    std::printf("key id  = %s\n", trust::key_id_text(id).data());
    return 0;
}

// The CRC check as the camera does it; for a signed image also the digests
// and the key id, and with --key the signature.
int verify(const Request& req)
{
    trust::PublicKey key;
    if (req.key && trust::read_public_key(req.key, key) != 0) {
        std::fprintf(stderr, "mkupfw: %s is not a readable public key file\n", req.key);
        return 1;
    }
    const ImageSource image(req.verify);
    static std::array<std::uint8_t, stream_buffer_size> buffer;
    if (check_img_crc(image, buffer) != 0)
        return 1;
    std::array<char, 192> reason{};
    const trust::PublicKey* by_key = req.key ? &key : nullptr;
    // The manifest up front, when there is one, then the trailer.
    trust::SignedManifest manifest;
    const bool has_manifest = trust::has_signed_manifest(image);
    if (has_manifest && (trust::read_signed_manifest(image, manifest, reason) != 0 ||
                         trust::check_signed_manifest(image, manifest, by_key, reason) != 0 ||
                         trust::check_block_digests(image, manifest, reason) != 0)) {
        std::fprintf(stderr, "mkupfw: %s: %s\n", req.verify, reason.data());
        return 1;
    }
    trust::SignedTrailer signed_trailer;
    const trust::Trailer& trailer = signed_trailer.trailer;
    int ok = trust::read_image_trailer(image, signed_trailer, reason);
    if (ok != 0 && has_manifest && !trust::has_trailer_magic(signed_trailer.raw)) {
        std::printf("key id  = %s\n", trust::key_id_text(manifest.fields.key_id).data());
        return 0;
    }
    // Without --key an image without a trailer passes on its CRCs alone.
    if (ok != 0 && !req.key)
        return 0;
    if (ok == 0)
        ok = req.key ? trust::check_image(image, signed_trailer, key, reason)
                     : trust::check_image_digests(image, trailer, reason);
    if (ok != 0) {
        std::fprintf(stderr, "mkupfw: %s: %s\n", req.verify, reason.data());
        return 1;
    }
    std::printf("key id  = %s\n", trust::key_id_text(trailer.key_id).data());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    Request req;
    const int rc = parse(argc, argv, req);
    // parse uses 1 for an answered --help, which counts as success for the caller of the program;
    // its other nonzero results are exit statuses already.
    if (rc != 0)
        return rc == 1 ? 0 : rc;
    if (req.keygen)
        return keygen(req.keygen);
    if (req.verify)
        return verify(req);
    if (req.input)
        return sign_existing(req);
    return build(req);
}
