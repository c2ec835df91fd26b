// The texts the sandbox is made of: what jobs see of /etc/shadow, the
// overlay's options, the host name and the environment a job gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/sandbox/sandbox.hpp"

namespace local {
namespace {

// Every line's second colon-separated field becomes "*", whether it held a hash, a "!"-locked
// hash, "*" or nothing, while the other fields stay the same. A line with no colon and a blank
// line pass through unchanged, and a missing final newline stays missing.
TEST(LockedShadow, KeepsUsersAndDatesButNoPassword) {
  struct Case {
    std::string name;
    std::string shadow;
    std::string locked;
  };
  const Case cases[] = {
      {"hashes and locks",
       "root:$y$j9T$abc$def:20228:0:99999:7:::\ndaemon:*:20228:0:99999:7:::\n"
       "alice:!$6$salt$hash:20000::::::\n",
       "root:*:20228:0:99999:7:::\ndaemon:*:20228:0:99999:7:::\nalice:*:20000::::::\n"},
      {"an empty password", "guest::19000:0:99999:7:::\n", "guest:*:19000:0:99999:7:::\n"},
      {"gshadow lines", "sudo:!::alice\nadm:$6$x::\n", "sudo:*::alice\nadm:*::\n"},
      {"no last newline, a short line, a blank line", "a:secret\n\nb",
       "a:*\n\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockedShadow(c.shadow), c.locked);
  }
}

TEST(OverlayOptions, StackLowersFirstToLast) {
  // The lower directories are joined with ':' in the order given, so "/s/mask" comes before "/".
  EXPECT_EQ(overlayOptions({"/s/mask", "/"}, "/s/layers/w/upper", "/s/layers/w/work"),
            "lowerdir=/s/mask:/,upperdir=/s/layers/w/upper,workdir=/s/layers/w/work");
  EXPECT_EQ(overlayOptions({"/s/roots/w-base"}, "/s/scratch/j/upper", "/s/scratch/j/work"),
            "lowerdir=/s/roots/w-base,upperdir=/s/scratch/j/upper,workdir=/s/scratch/j/work");
  struct Case {
    std::string path;
    bool fits;
  };
  // Paths with ',', ':' or a backslash do not fit, because those characters separate or escape
  // parts of the option string. A space is fine.
  const Case cases[] = {
      {"/var/lib/vorn-local", true}, {"/tmp/with space", true}, {"/a,b", false},
      {"/a:b", false},               {"/a\\b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fitsOverlayOption(c.path), c.fits);
  }
}

TEST(SandboxHostname, IsTheWorkspaceWhenItIsAValidHostName) {
  struct Case {
    std::string workspace;
    std::string hostname;
  };
  // The workspace becomes the host name only if it is 1 to 63 letters, digits or hyphens and does
  // not start with a hyphen. An underscore, a dot, an empty name or 64 characters all fall back to
  // "vorn".
  const Case cases[] = {
      {"demo", "demo"},
      {"web-2", "web-2"},
      {"", "vorn"},
      {"my_project", "vorn"},
      {"v1.2", "vorn"},
      {"-lead", "vorn"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), "vorn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(sandboxHostname(c.workspace), c.hostname);
  }
}

TEST(SandboxEnvironment, HoldsOnlyWhatAJobNeedsAndItsOwnValues) {
  // Only these five entries appear, in this order, with the job and workspace values last.
  EXPECT_EQ(sandboxEnvironment("job-1", "demo"),
            (std::vector<std::string>{
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                "LANG=C.UTF-8", "VORN_JOB_ID=job-1", "VORN_WORKSPACE_ID=demo"}));
  // With an empty workspace, the job id is the last entry, so no workspace variable is added.
  EXPECT_EQ(sandboxEnvironment("job-2", "").back(), "VORN_JOB_ID=job-2");
}

}  // namespace
}  // namespace local
