#include "pnp/driver_store.hpp"

#include <ntstatus.h>
#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>

#include "pnp/ports_installer.hpp"
#include "wdm/registry.hpp"
#include "wdm/wide.hpp"

namespace vorn::pnp {

namespace {

bool SameId(const std::string &a, const std::string &b)
{
    return !a.empty() && !b.empty() && EqualsIgnoreCase(std::string_view(a), std::string_view(b));
}

std::string AsciiCase(std::string_view s, bool upper)
{
    std::string out(s);
    for (char &c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string FileNameOf(std::string_view path)
{
    size_t sep = path.find_last_of("\\/");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool IsSoftwareKeyName(std::string_view name)
{
    return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SoftwareKeyName(unsigned n)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04u", n);
    return buf;
}

NTSTATUS IgnoreMissing(NTSTATUS status) { return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status; }

// Applies add-registry entries; HKR is `relative`.
NTSTATUS ApplyAddReg(Registry &registry, const std::vector<InfRegEntry> &entries, const std::string &relative)
{
    for (const InfRegEntry &e : entries) {
        std::string key = e.root == InfRegRoot::Relative      ? relative
                          : e.root == InfRegRoot::LocalMachine ? std::string(kMachineRoot)
                                                               : std::string(kUserRoot);
        if (!e.subkey.empty()) key += "\\" + e.subkey;
        NTSTATUS status;
        if (e.flags & FLG_ADDREG_DELVAL) {
            status = e.valueName.empty() ? registry.DeleteKey(key, true) : registry.DeleteValue(key, e.valueName);
            if (!NT_SUCCESS(status = IgnoreMissing(status))) return status;
            continue;
        }
        if (!NT_SUCCESS(status = registry.CreateKey(key))) return status;
        if (e.keyOnly) continue;

        RegValue existing;
        status = registry.QueryValue(key, e.valueName, &existing);
        bool exists = NT_SUCCESS(status);
        if (!exists && status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
        if ((e.flags & FLG_ADDREG_NOCLOBBER) && exists) continue;
        if ((e.flags & FLG_ADDREG_OVERWRITEONLY) && !exists) continue;

        std::vector<uint8_t> data = e.data;
        if ((e.flags & FLG_ADDREG_APPEND) && exists && existing.type == REG_MULTI_SZ) {
            std::vector<std::string> list = DecodeMultiString(existing.data);
            for (const std::string &s : e.strings) {
                if (std::none_of(list.begin(), list.end(), [&](const std::string &x) { return SameId(x, s); })) {
                    list.push_back(s);
                }
            }
            data = EncodeMultiString(list);
        }
        if (!NT_SUCCESS(status = registry.SetValue(key, e.valueName, e.type, data.data(), data.size()))) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetOrDeleteMultiString(Registry &registry, const std::string &key, std::string_view name,
                                const std::vector<std::string> &strings)
{
    if (strings.empty()) return IgnoreMissing(registry.DeleteValue(key, name));
    return registry.SetMultiString(key, name, strings);
}

// "{guid}\NNNN" -> guid and NNNN; false for another shape.
bool SplitDriverValue(const std::string &driver, std::string *guid, std::string *number)
{
    size_t sep = driver.find('\\');
    if (sep == std::string::npos || driver.find('\\', sep + 1) != std::string::npos) return false;
    *guid = driver.substr(0, sep);
    *number = driver.substr(sep + 1);
    return !guid->empty() && IsSoftwareKeyName(*number);
}

// The instance's Enum key, or "" for a path that is not three valid key names.
std::string EnumKeyOf(const std::string &instancePath)
{
    size_t parts = 1;
    for (char c : instancePath) parts += c == '\\';
    std::string key = std::string(DriverStore::kEnumRoot) + "\\" + instancePath;
    return parts == 3 && NT_SUCCESS(ValidateKeyPath(key)) ? key : std::string();
}

// A string value, or "" when it is absent or cannot be read.
std::string StringOrEmpty(Registry &registry, const std::string &key, std::string_view name)
{
    std::string value;
    return NT_SUCCESS(registry.QueryString(key, name, &value)) ? value : std::string();
}

// Reads the unsigned numbers of "m-d-yyyy" or "a.b.c.d"; false when the text
// has another shape.
bool ParseNumbers(const std::string &text, char separator, size_t count, unsigned *out)
{
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t end = i + 1 < count ? text.find(separator, at) : text.size();
        if (end == std::string::npos || end == at || end - at > 5) return false;
        unsigned n = 0;
        for (size_t k = at; k < end; ++k) {
            if (text[k] < '0' || text[k] > '9') return false;
            n = n * 10 + static_cast<unsigned>(text[k] - '0');
        }
        out[i] = n;
        at = end + 1;
    }
    return true;
}

// The software key's DriverDate ("m-d-yyyy") and DriverVersion ("a.b.c.d") as
// a DriverVer; a part that is absent or malformed stays zero.
InfDriverVersion InstalledVersion(Registry &registry, const std::string &softwareKey)
{
    InfDriverVersion v;
    unsigned date[3];
    if (ParseNumbers(StringOrEmpty(registry, softwareKey, "DriverDate"), '-', 3, date)) {
        v.month = date[0];
        v.day = date[1];
        v.year = date[2];
    }
    unsigned version[4];
    if (ParseNumbers(StringOrEmpty(registry, softwareKey, "DriverVersion"), '.', 4, version)) {
        for (size_t i = 0; i < 4; ++i) v.version[i] = static_cast<uint16_t>(std::min(version[i], 0xFFFFu));
    }
    return v;
}

} // namespace

DriverStore::DriverStore(InfParseOptions options) : options_(std::move(options)) {}

NTSTATUS DriverStore::AddParsed(std::vector<std::shared_ptr<const InfFile>> files, std::string *error)
{
    std::unique_lock lock(lock_);
    for (size_t i = 0; i < files.size(); ++i) {
        auto clash = [&](const std::shared_ptr<const InfFile> &f) {
            return EqualsIgnoreCase(std::string_view(f->name()), std::string_view(files[i]->name()));
        };
        if (std::any_of(files_.begin(), files_.end(), clash) ||
            std::any_of(files.begin(), files.begin() + i, clash)) {
            if (error) *error = files[i]->name() + ": the driver store already holds a file of this name";
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    files_.insert(files_.end(), files.begin(), files.end());
    return STATUS_SUCCESS;
}

std::string DriverStore::DefaultDirectory()
{
    if (const char *env = std::getenv("VORN_INF_PATH"); env != nullptr && *env != 0) return env;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "inf";
    return (exe.parent_path().parent_path() / "inf").lexically_normal().string();
}

NTSTATUS DriverStore::AddDirectory(const std::string &directory, std::string *error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        if (error) *error = directory + ": folder cannot be read";
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::vector<fs::path> paths;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path &p = it->path();
        if (it->is_regular_file(ec) &&
            EqualsIgnoreCase(std::string_view(p.extension().string()), std::string_view(".inf"))) {
            paths.push_back(p);
        }
    }
    std::sort(paths.begin(), paths.end(), [](const fs::path &a, const fs::path &b) {
        return a.filename().string() < b.filename().string();
    });
    std::vector<std::shared_ptr<const InfFile>> files;
    for (const fs::path &p : paths) {
        std::shared_ptr<const InfFile> inf;
        NTSTATUS status = InfFile::Load(p.string(), options_, &inf, error);
        if (!NT_SUCCESS(status)) return status;
        files.push_back(std::move(inf));
    }
    return AddParsed(std::move(files), error);
}

NTSTATUS DriverStore::AddFile(const std::string &path, std::string *error)
{
    std::shared_ptr<const InfFile> inf;
    NTSTATUS status = InfFile::Load(path, options_, &inf, error);
    if (!NT_SUCCESS(status)) return status;
    return AddParsed({inf}, error);
}

NTSTATUS DriverStore::AddText(std::string_view name, std::string_view text, std::string *error)
{
    std::shared_ptr<const InfFile> inf;
    NTSTATUS status = InfFile::Parse(text, name, options_, &inf, error);
    if (!NT_SUCCESS(status)) return status;
    return AddParsed({inf}, error);
}

std::vector<std::shared_ptr<const InfFile>> DriverStore::Files() const
{
    std::shared_lock lock(lock_);
    return files_;
}

std::optional<ULONG> DriverStore::Rank(const InfModel &model, const std::vector<std::string> &hardwareIds,
                                       const std::vector<std::string> &compatibleIds, std::string *matchingId)
{
    std::optional<ULONG> best;
    const std::string *bestId = nullptr;
    auto consider = [&](ULONG rank, const std::string &id) {
        if (!best || rank < *best) {
            best = rank;
            bestId = &id;
        }
    };
    for (size_t i = 0; i < hardwareIds.size(); ++i) {
        ULONG pos = static_cast<ULONG>(std::min<size_t>(i, 0xFFF));
        if (SameId(hardwareIds[i], model.hardwareId)) consider(0x0000 + pos, model.hardwareId);
        for (const std::string &c : model.compatibleIds) {
            if (SameId(hardwareIds[i], c)) consider(0x1000 + pos, c);
        }
    }
    for (size_t i = 0; i < compatibleIds.size(); ++i) {
        if (SameId(compatibleIds[i], model.hardwareId)) {
            consider(0x2000 + static_cast<ULONG>(std::min<size_t>(i, 0xFFF)), model.hardwareId);
        }
        for (size_t j = 0; j < model.compatibleIds.size(); ++j) {
            if (SameId(compatibleIds[i], model.compatibleIds[j])) {
                consider(0x3000 + 0x100 * static_cast<ULONG>(std::min<size_t>(j, 0xF)) +
                             static_cast<ULONG>(std::min<size_t>(i, 0xFF)),
                         model.compatibleIds[j]);
            }
        }
    }
    if (best && matchingId) *matchingId = *bestId;
    return best;
}

std::vector<DriverMatch> DriverStore::FindAll(const std::vector<std::string> &hardwareIds,
                                              const std::vector<std::string> &compatibleIds) const
{
    struct Candidate {
        ULONG rank;
        uint64_t date, version;
        size_t file, model;
        std::string matchingId;
        // Lower sorts first: rank, then later dates, higher versions, earlier files and models.
        auto Key() const { return std::make_tuple(rank, ~date, ~version, file, model); }
    };
    std::vector<std::shared_ptr<const InfFile>> files = Files();
    std::vector<Candidate> candidates;
    for (size_t f = 0; f < files.size(); ++f) {
        const auto &models = files[f]->models();
        for (size_t m = 0; m < models.size(); ++m) {
            std::string id;
            if (auto rank = Rank(models[m], hardwareIds, compatibleIds, &id)) {
                const InfDriverVersion &v = files[f]->driverVersion();
                candidates.push_back({*rank, v.DateKey(), v.VersionKey(), f, m, std::move(id)});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.Key() < b.Key(); });

    std::vector<DriverMatch> matches;
    for (Candidate &c : candidates) {
        const InfFile &inf = *files[c.file];
        const InfModel &model = inf.models()[c.model];
        const InfInstallSection &install = inf.install(model.install);
        DriverMatch m;
        m.inf = files[c.file];
        m.model = c.model;
        m.rank = c.rank;
        m.matchingId = std::move(c.matchingId);
        m.infName = inf.name();
        m.description = model.description;
        m.manufacturer = model.manufacturer;
        m.installSection = install.name;
        if (const InfServiceInstall *service = install.AssociatedService()) {
            m.serviceName = service->name;
            if (!service->name.empty()) m.imageFile = FileNameOf(service->serviceBinary);
        }
        m.className = inf.className();
        m.classGuid = inf.classGuid();
        m.hardwareIds = hardwareIds;
        m.compatibleIds = compatibleIds;
        matches.push_back(std::move(m));
    }
    return matches;
}

std::optional<DriverMatch> DriverStore::FindBest(const std::vector<std::string> &hardwareIds,
                                                 const std::vector<std::string> &compatibleIds) const
{
    std::vector<DriverMatch> all = FindAll(hardwareIds, compatibleIds);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

NTSTATUS DriverStore::Install(Registry &registry, const DriverMatch &match, const std::string &instancePath,
                              InstallResult *result)
{
    if (!match.inf || match.model >= match.inf->models().size()) return STATUS_INVALID_PARAMETER;
    InstallResult r;
    r.enumKey = EnumKeyOf(instancePath);
    if (r.enumKey.empty()) return STATUS_INVALID_PARAMETER;
    r.hardwareKey = r.enumKey + "\\Device Parameters";

    const InfFile &inf = *match.inf;
    const InfModel &model = inf.models()[match.model];
    const InfInstallSection &install = inf.install(model.install);
    const InfServiceInstall *associated = install.AssociatedService();
    const std::string guidLower = AsciiCase(inf.classGuid(), false);
    const std::string classKey = std::string(kClassRoot) + "\\" + AsciiCase(inf.classGuid(), true);

    NTSTATUS status = registry.Transaction([&]() -> NTSTATUS {
        NTSTATUS st;
        // The device's Enum key.
        if (!NT_SUCCESS(st = registry.CreateKey(r.enumKey))) return st;
        if (!NT_SUCCESS(st = SetOrDeleteMultiString(registry, r.enumKey, "HardwareID", match.hardwareIds))) return st;
        if (!NT_SUCCESS(st = SetOrDeleteMultiString(registry, r.enumKey, "CompatibleIDs", match.compatibleIds))) {
            return st;
        }
        if (!NT_SUCCESS(st = registry.SetString(r.enumKey, "DeviceDesc", model.description))) return st;
        if (!NT_SUCCESS(st = registry.SetString(r.enumKey, "Mfg", model.manufacturer))) return st;
        if (!NT_SUCCESS(st = registry.SetString(r.enumKey, "Class", inf.className()))) return st;
        if (!NT_SUCCESS(st = registry.SetString(r.enumKey, "ClassGUID", guidLower))) return st;
        if (associated && !associated->name.empty()) {
            st = registry.SetString(r.enumKey, "Service", associated->name);
        } else {
            st = IgnoreMissing(registry.DeleteValue(r.enumKey, "Service"));
        }
        if (!NT_SUCCESS(st)) return st;

        // The software key: the instance's own one again, else the lowest free number.
        std::string number;
        RegValue driver;
        st = registry.QueryValue(r.enumKey, "Driver", &driver);
        if (!NT_SUCCESS(st) && st != STATUS_OBJECT_NAME_NOT_FOUND) return st;
        std::string oldGuid, oldNumber;
        if (NT_SUCCESS(st) && driver.type == REG_SZ &&
            SplitDriverValue(DecodeString(driver.data), &oldGuid, &oldNumber)) {
            if (EqualsIgnoreCase(std::string_view(oldGuid), std::string_view(guidLower))) {
                number = oldNumber;
            } else {
                st = registry.DeleteKey(std::string(kClassRoot) + "\\" + oldGuid + "\\" + oldNumber, true);
                if (!NT_SUCCESS(st = IgnoreMissing(st))) return st;
            }
        }
        if (!NT_SUCCESS(st = registry.CreateKey(classKey))) return st;
        if (number.empty()) {
            std::vector<std::string> names;
            if (!NT_SUCCESS(st = registry.EnumKeys(classKey, &names))) return st;
            std::set<unsigned> used;
            for (const auto &n : names) {
                if (IsSoftwareKeyName(n)) used.insert(static_cast<unsigned>(std::stoul(n)));
            }
            unsigned lowest = 0;
            while (used.count(lowest)) ++lowest;
            if (lowest > 9999) return STATUS_INSUFFICIENT_RESOURCES;
            number = SoftwareKeyName(lowest);
        }
        RegValue classValue;
        st = registry.QueryValue(classKey, "Class", &classValue);
        if (st == STATUS_OBJECT_NAME_NOT_FOUND && !inf.className().empty()) {
            st = registry.SetString(classKey, "Class", inf.className());
        }
        if (!NT_SUCCESS(st)) return st;
        r.softwareKey = classKey + "\\" + number;
        r.driver = guidLower + "\\" + number;
        if (!NT_SUCCESS(st = registry.CreateKey(r.softwareKey))) return st;
        if (!NT_SUCCESS(st = registry.SetString(r.enumKey, "Driver", r.driver))) return st;
        if (!NT_SUCCESS(st = ApplyAddReg(registry, install.addReg, r.softwareKey))) return st;
        const InfDriverVersion &v = inf.driverVersion();
        std::vector<std::pair<std::string_view, std::string>> standard = {
            {"DriverDesc", model.description},
            {"ProviderName", inf.provider()},
            {"MatchingDeviceId", AsciiCase(match.matchingId, false)},
            {"InfPath", inf.name()},
            {"InfSection", install.name},
        };
        if (v.year) {
            standard.emplace_back("DriverDate", std::to_string(v.month) + "-" + std::to_string(v.day) + "-" +
                                                    std::to_string(v.year));
            standard.emplace_back("DriverVersion", std::to_string(v.version[0]) + "." + std::to_string(v.version[1]) +
                                                       "." + std::to_string(v.version[2]) + "." +
                                                       std::to_string(v.version[3]));
        }
        for (const auto &[name, value] : standard) {
            if (!NT_SUCCESS(st = registry.SetString(r.softwareKey, name, value))) return st;
        }

        // The hardware key.
        if (!NT_SUCCESS(st = registry.CreateKey(r.hardwareKey))) return st;
        if (!NT_SUCCESS(st = ApplyAddReg(registry, install.hwAddReg, r.hardwareKey))) return st;

        // Services.
        for (const InfServiceInstall &s : install.services) {
            if (s.name.empty()) continue;
            std::string key = std::string(kServicesPath) + "\\" + s.name;
            if (s.name.find('\\') != std::string::npos || !NT_SUCCESS(ValidateKeyPath(key))) {
                return STATUS_INVALID_PARAMETER;
            }
            if (!NT_SUCCESS(st = registry.CreateKey(key))) return st;
            if (!NT_SUCCESS(st = registry.SetDword(key, "Type", s.serviceType))) return st;
            if (!NT_SUCCESS(st = registry.SetDword(key, "Start", s.startType))) return st;
            if (!NT_SUCCESS(st = registry.SetDword(key, "ErrorControl", s.errorControl))) return st;
            if (!NT_SUCCESS(st = registry.SetString(key, "ImagePath", s.serviceBinary, REG_EXPAND_SZ))) return st;
            if (!s.displayName.empty() && !NT_SUCCESS(st = registry.SetString(key, "DisplayName", s.displayName))) {
                return st;
            }
            if (!s.loadOrderGroup.empty() && !NT_SUCCESS(st = registry.SetString(key, "Group", s.loadOrderGroup))) {
                return st;
            }
            if (!NT_SUCCESS(st = registry.CreateKey(key + "\\Parameters"))) return st;
            if (!NT_SUCCESS(st = ApplyAddReg(registry, s.addReg, key))) return st;
            if (&s == associated) {
                r.serviceName = s.name;
                r.serviceKey = key;
                r.parametersKey = key + "\\Parameters";
                r.imagePath = s.serviceBinary;
                r.imageFile = FileNameOf(s.serviceBinary);
            }
        }

        // The class installer of the Ports class names the port.
        if (EqualsIgnoreCase(std::string_view(inf.classGuid()), ports::kClassGuid)) {
            st = ports::InstallDevice(registry, r.enumKey, r.hardwareKey, model.description, &r.portName);
            if (!NT_SUCCESS(st)) return st;
        }

        // Last, the mark that the instance is installed: with the rest, or not at all.
        ULONG flags = 0;
        RegValue old;
        st = registry.QueryValue(r.enumKey, "ConfigFlags", &old);
        if (!NT_SUCCESS(st) && st != STATUS_OBJECT_NAME_NOT_FOUND) return st;
        if (NT_SUCCESS(st) && old.type == REG_DWORD && old.data.size() == sizeof(ULONG)) {
            std::memcpy(&flags, old.data.data(), sizeof flags);
        }
        flags &= ~(CONFIGFLAG_REINSTALL | CONFIGFLAG_FAILEDINSTALL);
        return registry.SetDword(r.enumKey, "ConfigFlags", flags);
    });
    if (NT_SUCCESS(status) && result) *result = std::move(r);
    return status;
}

bool DriverStore::ReadInstalled(Registry &registry, const std::string &instancePath, InstalledDriver *installed)
{
    InstalledDriver d;
    d.enumKey = EnumKeyOf(instancePath);
    if (d.enumKey.empty()) return false;
    d.hardwareKey = d.enumKey + "\\Device Parameters";
    bool flagged = NT_SUCCESS(registry.QueryDword(d.enumKey, "ConfigFlags", &d.configFlags));
    d.driver = StringOrEmpty(registry, d.enumKey, "Driver");
    std::string guid, number;
    if (SplitDriverValue(d.driver, &guid, &number)) {
        d.softwareKey = std::string(kClassRoot) + "\\" + AsciiCase(guid, true) + "\\" + number;
    }
    d.serviceName = StringOrEmpty(registry, d.enumKey, "Service");
    if (!d.serviceName.empty()) {
        d.imagePath = StringOrEmpty(registry, std::string(kServicesPath) + "\\" + d.serviceName, "ImagePath");
    }
    d.className = StringOrEmpty(registry, d.enumKey, "Class");
    d.classGuid = AsciiCase(StringOrEmpty(registry, d.enumKey, "ClassGUID"), true);
    d.friendlyName = StringOrEmpty(registry, d.enumKey, "FriendlyName");
    d.portName = StringOrEmpty(registry, d.hardwareKey, "PortName");
    bool hasSoftwareKey = !d.softwareKey.empty() && registry.KeyExists(d.softwareKey);
    if (hasSoftwareKey) {
        d.infName = StringOrEmpty(registry, d.softwareKey, "InfPath");
        d.installSection = StringOrEmpty(registry, d.softwareKey, "InfSection");
        d.matchingId = StringOrEmpty(registry, d.softwareKey, "MatchingDeviceId");
        d.version = InstalledVersion(registry, d.softwareKey);
    }
    bool isInstalled =
        flagged && !(d.configFlags & (CONFIGFLAG_REINSTALL | CONFIGFLAG_FAILEDINSTALL)) && hasSoftwareKey;
    if (installed) *installed = std::move(d);
    return isInstalled;
}

bool DriverStore::Supersedes(const DriverMatch &candidate, const InstalledDriver &installed) const
{
    if (!candidate.inf) return false;
    // The installed model's rank for the device's identifiers as they are now.
    std::optional<ULONG> installedRank;
    for (const std::shared_ptr<const InfFile> &f : Files()) {
        if (!EqualsIgnoreCase(std::string_view(f->name()), std::string_view(installed.infName))) continue;
        for (const InfModel &model : f->models()) {
            if (!EqualsIgnoreCase(std::string_view(f->install(model.install).name),
                                  std::string_view(installed.installSection))) {
                continue;
            }
            std::string id;
            std::optional<ULONG> rank = Rank(model, candidate.hardwareIds, candidate.compatibleIds, &id);
            if (rank && SameId(id, installed.matchingId) && (!installedRank || *rank < *installedRank)) {
                installedRank = rank;
            }
        }
    }
    if (!installedRank) return false;
    if (candidate.rank != *installedRank) return candidate.rank < *installedRank;
    const InfDriverVersion &v = candidate.inf->driverVersion();
    return std::make_pair(v.DateKey(), v.VersionKey()) >
           std::make_pair(installed.version.DateKey(), installed.version.VersionKey());
}

NTSTATUS DriverStore::MarkInstallFailed(Registry &registry, const std::string &instancePath)
{
    std::string enumKey = EnumKeyOf(instancePath);
    if (enumKey.empty()) return STATUS_INVALID_PARAMETER;
    return registry.Transaction([&]() -> NTSTATUS {
        if (!registry.KeyExists(enumKey)) return STATUS_OBJECT_NAME_NOT_FOUND;
        ULONG flags = 0;
        NTSTATUS st = registry.QueryDword(enumKey, "ConfigFlags", &flags);
        if (!NT_SUCCESS(st) && st != STATUS_OBJECT_NAME_NOT_FOUND && st != STATUS_OBJECT_TYPE_MISMATCH) return st;
        return registry.SetDword(enumKey, "ConfigFlags", flags | CONFIGFLAG_FAILEDINSTALL);
    });
}

NTSTATUS DriverStore::Update(Registry &registry, const std::string &instancePath, DriverMatch *chosen,
                             InstallResult *result) const
{
    std::string enumKey = EnumKeyOf(instancePath);
    if (enumKey.empty()) return STATUS_INVALID_PARAMETER;
    if (!registry.KeyExists(enumKey)) return STATUS_NO_SUCH_DEVICE;
    std::vector<std::string> hardwareIds, compatibleIds;
    for (auto [name, ids] : {std::pair{"HardwareID", &hardwareIds}, std::pair{"CompatibleIDs", &compatibleIds}}) {
        NTSTATUS st = registry.QueryMultiString(enumKey, name, ids);
        if (!NT_SUCCESS(st) && st != STATUS_OBJECT_NAME_NOT_FOUND) return st;
    }
    std::optional<DriverMatch> match = FindBest(hardwareIds, compatibleIds);
    if (!match) return STATUS_NOT_FOUND;
    NTSTATUS status = Install(registry, *match, instancePath, result);
    if (NT_SUCCESS(status) && chosen) *chosen = std::move(*match);
    return status;
}

} // namespace vorn::pnp
