// Where the project's parameters meet the commander: the organisation's
// secret-encryption details and the wire form of a run's parameters.
#pragma once

#include <vector>

#include "cli/commander.h"
#include "cli/common/projectmanager/projectmanager.h"
#include "cli/config.h"
#include "lib/base/context.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

// The organisation's key identifier and PEM public key, from GetKeldraInfo.
lib::Result<projectmanager::EncryptionDetails> getOrgDefaults(const lib::Context& ctx, const lib::cli::Command& cmd,
                                                               const ConfigProfile& profile);

// One wire Parameter per resolved parameter, with the value member chosen by type.
lib::Result<std::vector<pb::Parameter>> getProtoParameters(const projectmanager::ParameterMap& params);

}  // namespace keldra
