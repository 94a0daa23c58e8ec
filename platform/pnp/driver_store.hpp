// The driver store: the installation files the system knows, matched against
// a device's identifiers and installed for a device instance.
//
// Matching ranks every model of every file whose identifiers meet the
// device's, the way the platform ranks driver packages. A rank is
// 0xSSGGTHHH; here every file counts as signed and no FeatureScore is read,
// so SS and GG are 0 and the rank is the identifier score alone
// (device hardware IDs h0, h1, ...; device compatible IDs c0, c1, ...; the
// model's first identifier is its hardware ID, the others its compatible IDs
// m0, m1, ...):
//
//   device hi = model hardware ID      0x0000 + i
//   device hi = model compatible ID    0x1000 + i
//   device ci = model hardware ID      0x2000 + i
//   device ci = model compatible ID mj 0x3000 + 0x100 * j + i
//
// (positions saturate at 0xFFF, and at 0xF for j and 0xFF for i in the last
// row). A model's rank is the lowest over all pairs that match (identifiers
// compare case-insensitively); the lowest rank wins. Equal ranks: the later
// DriverVer date wins, then the higher DriverVer version, then the file added
// first, then the model listed first.
//
// Installing a match for a device instance ("USB\VID_1234&PID_5678\0001", three
// components) writes, as one registry transaction (all of it, or nothing):
// - the Enum key \Registry\Machine\System\CurrentControlSet\Enum\<instance>:
//   HardwareID and CompatibleIDs (REG_MULTI_SZ, the device's identifiers;
//   CompatibleIDs is removed when there are none), DeviceDesc, Mfg, Class,
//   ClassGUID, Service (the associated service; removed when there is none)
//   and Driver ("{classguid}\NNNN"); GUIDs are written in lower case, as the
//   platform writes them;
// - the hardware key <Enum key>\Device Parameters (always created) with the
//   AddReg values of <install>.HW;
// - the software key ...\Control\Class\{CLASSGUID}\NNNN: the key the instance's
//   Driver value names when it names this class (a device instance that comes
//   back finds its key and values again), otherwise the lowest free four-digit
//   number of the class (an old key of another class is deleted). It gets the
//   install section's AddReg values, then DriverDesc, ProviderName,
//   DriverDate ("m-d-yyyy"), DriverVersion ("a.b.c.d"), MatchingDeviceId,
//   InfPath and InfSection. The class key gets a Class value when it has none;
// - for each AddService, the service key ...\Services\<name> with ImagePath
//   (REG_EXPAND_SZ, the substituted ServiceBinary, so %12% gives
//   \SystemRoot\System32\drivers\<file>), Type, Start, ErrorControl,
//   DisplayName and Group when given, an existing service's values replaced; a
//   Parameters subkey (kept with its values if it exists); the service
//   section's AddReg values (HKR: the service key);
// - for a device of the Ports class, what the Ports class installer adds
//   (ports_installer.hpp): PortName and FriendlyName;
// - the Enum key's ConfigFlags (REG_DWORD) with CONFIGFLAG_REINSTALL and
//   CONFIGFLAG_FAILEDINSTALL cleared (other flags are kept; 0 for a new
//   instance): the mark that the instance is installed.
// AddReg values are applied in file order; FLG_ADDREG_NOCLOBBER keeps a value
// that exists, FLG_ADDREG_OVERWRITEONLY writes only one that exists,
// FLG_ADDREG_APPEND adds the strings a REG_MULTI_SZ does not hold yet
// (compared case-insensitively), FLG_ADDREG_DELVAL deletes the value (or, with
// no value name, the subkey tree); a missing one is no error.
//
// A device instance is installed once, as the platform does it. It counts as
// installed (ReadInstalled) when its Enum key has ConfigFlags without
// CONFIGFLAG_REINSTALL and CONFIGFLAG_FAILEDINSTALL and a Driver value whose
// software key exists; an instance without ConfigFlags (new, or recorded by
// an older host before the flags were kept) is not. An installed instance
// that arrives again starts with what the registry records (service and its
// ImagePath, software key, class, InfPath, FriendlyName, PortName), so what
// the user changed in its keys stays. It is installed again only when
// - the store holds a driver that supersedes the installed one
//   (Supersedes): a better rank than the installed model has for the
//   device's identifiers now, or an equal rank and a later DriverVer date,
//   or the same date and a higher version, than the software key's
//   DriverDate and DriverVersion (so a file edited in place with a later
//   DriverVer counts too). Equal drivers keep what is installed. The
//   installed model is the one of the file named by InfPath whose install
//   section is InfSection and whose identifier giving the rank is
//   MatchingDeviceId; when the store no longer holds it, nothing supersedes
//   it at an arrival;
// - it is marked CONFIGFLAG_REINSTALL (by hand, as the platform marks a
//   device for reinstallation at its next arrival), or CONFIGFLAG_FAILEDINSTALL
//   (MarkInstallFailed: the last installation failed or found no driver);
// - it is updated explicitly (Update).
// A reinstall runs the whole installation again: plain AddReg values go
// back to what the file says, FLG_ADDREG_NOCLOBBER values stay as they are,
// the software key number and the COM name stay the instance's own.
//
// Threads: the store's list of files is guarded by a reader/writer lock, so
// lookups may run on any thread while files are added. Install takes no lock
// of the store; its registry transaction holds the registry's lock, which is
// what makes the choice of a software key number and of a COM number safe
// against another installation at the same time. Supersedes and Update read
// the list of files under the lock; ReadInstalled reads value by value (the
// PnP thread is the only one installing while a system runs), and
// MarkInstallFailed is one transaction.
#pragma once

#include <ntdef.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pnp/inf.hpp"

namespace vorn {
class Registry;
}

namespace vorn::pnp {

struct DriverMatch {
    std::shared_ptr<const InfFile> inf;
    size_t model = 0;       // index in inf->models()
    ULONG rank = 0;
    std::string matchingId; // the model's identifier that gave the rank

    std::string infName;        // "x.inf"
    std::string description;    // the model's description
    std::string manufacturer;
    std::string installSection; // the resolved (decorated) install section
    std::string serviceName;    // the associated service; empty when none
    std::string imageFile;      // its ServiceBinary's file name, "x.sys"
    std::string className;
    std::string classGuid;      // as the file writes it

    // The device's identifiers the match was made for; Install writes them.
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
};

struct InstallResult {
    std::string enumKey;     // ...\Enum\<instance>
    std::string hardwareKey; // <enumKey>\Device Parameters
    std::string softwareKey; // ...\Control\Class\{CLASSGUID}\NNNN
    std::string driver;      // the Driver value, "{classguid}\NNNN"
    std::string serviceName; // empty when the device has no associated service
    std::string serviceKey;  // ...\Services\<serviceName>, or empty
    std::string parametersKey; // <serviceKey>\Parameters, or empty
    std::string imagePath;   // the ImagePath value
    std::string imageFile;   // its file name, "x.sys"
    std::string portName;    // "COMn" for a Ports-class device, else empty
};

// The device instance's configuration flags (the Enum key's ConfigFlags; the
// platform's CONFIGFLAG_* values).
inline constexpr ULONG CONFIGFLAG_REINSTALL = 0x00000020;
inline constexpr ULONG CONFIGFLAG_FAILEDINSTALL = 0x00000040;

// What the registry records of the driver installed on a device instance.
struct InstalledDriver {
    ULONG configFlags = 0;
    std::string enumKey;
    std::string hardwareKey;
    std::string softwareKey;  // ...\Control\Class\{CLASSGUID}\NNNN
    std::string driver;       // the Driver value, "{classguid}\NNNN"
    std::string serviceName;  // the Enum key's Service; empty when none
    std::string imagePath;    // that service's ImagePath; empty when none
    std::string className;    // Class
    std::string classGuid;    // ClassGUID, upper case
    std::string friendlyName; // FriendlyName, or empty
    std::string portName;     // the hardware key's PortName, or empty
    std::string infName;      // the software key's InfPath
    std::string installSection; // InfSection
    std::string matchingId;   // MatchingDeviceId (lower case, as installed)
    InfDriverVersion version; // DriverDate and DriverVersion; zero where absent
};

class DriverStore {
public:
    static constexpr std::string_view kEnumRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
    static constexpr std::string_view kClassRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";

    explicit DriverStore(InfParseOptions options = {});

    // Where the host's installation files are: $VORN_INF_PATH, else the
    // "inf" directory beside the running program's "bin" directory (the
    // build copies the project's inf/ there).
    static std::string DefaultDirectory();

    // Adds every *.inf file of a folder (names in order, case-insensitive
    // extension): all of them, or none when one fails. A folder that cannot
    // be read: STATUS_OBJECT_PATH_NOT_FOUND. A file name the store already
    // holds (case-insensitive): STATUS_OBJECT_NAME_COLLISION. Parse failures
    // as InfFile::Parse; `error` names the file and line.
    NTSTATUS AddDirectory(const std::string &directory, std::string *error = nullptr);
    NTSTATUS AddFile(const std::string &path, std::string *error = nullptr);
    NTSTATUS AddText(std::string_view name, std::string_view text, std::string *error = nullptr);

    std::vector<std::shared_ptr<const InfFile>> Files() const;

    // The best match (see the rank above), or none.
    std::optional<DriverMatch> FindBest(const std::vector<std::string> &hardwareIds,
                                        const std::vector<std::string> &compatibleIds) const;
    // Every match, best first.
    std::vector<DriverMatch> FindAll(const std::vector<std::string> &hardwareIds,
                                     const std::vector<std::string> &compatibleIds) const;

    // The rank of one model for the device, or none when no identifiers meet;
    // `matchingId` gets the model's identifier that gave it.
    static std::optional<ULONG> Rank(const InfModel &model, const std::vector<std::string> &hardwareIds,
                                     const std::vector<std::string> &compatibleIds, std::string *matchingId = nullptr);

    // Installs `match` for the device instance (see the top of this file).
    // An instance path that is not three valid key names:
    // STATUS_INVALID_PARAMETER; a match without a file: STATUS_INVALID_PARAMETER;
    // a class with all 10000 software keys taken: STATUS_INSUFFICIENT_RESOURCES;
    // otherwise the first failing registry or class-installer status, with
    // nothing written. `result` may be null.
    static NTSTATUS Install(Registry &registry, const DriverMatch &match, const std::string &instancePath,
                            InstallResult *result);

    // Whether the instance is installed (see above); `installed` gets what
    // the registry records either way, as far as it goes. A value that
    // cannot be read counts as absent.
    static bool ReadInstalled(Registry &registry, const std::string &instancePath, InstalledDriver *installed);

    // Whether `candidate` (a match for the instance's identifiers) replaces
    // the installed driver at an arrival (see above).
    bool Supersedes(const DriverMatch &candidate, const InstalledDriver &installed) const;

    // Sets CONFIGFLAG_FAILEDINSTALL in the instance's ConfigFlags (creating
    // the value), so that its next arrival installs it again. An instance
    // without an Enum key: STATUS_OBJECT_NAME_NOT_FOUND.
    static NTSTATUS MarkInstallFailed(Registry &registry, const std::string &instancePath);

    // An explicit update: installs the best match for the identifiers the
    // instance's Enum key records (HardwareID, CompatibleIDs), whatever is
    // installed now; `chosen` and `result` (either may be null) get the match
    // and what was installed. An instance path that is not three valid key
    // names: STATUS_INVALID_PARAMETER; no Enum key: STATUS_NO_SUCH_DEVICE; no
    // match: STATUS_NOT_FOUND; otherwise as Install, a failure leaving the
    // installed driver as it was.
    NTSTATUS Update(Registry &registry, const std::string &instancePath, DriverMatch *chosen,
                    InstallResult *result) const;

private:
    NTSTATUS AddParsed(std::vector<std::shared_ptr<const InfFile>> files, std::string *error);

    InfParseOptions options_;
    mutable std::shared_mutex lock_; // guards files_
    std::vector<std::shared_ptr<const InfFile>> files_; // in the order added
};

} // namespace vorn::pnp
