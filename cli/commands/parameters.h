// Where the project's parameters meet the commander: the organisation's
// secret-encryption details and the wire form of a run's parameters.
#pragma once

#include <vector>

#include "cli/common/projectmanager/projectmanager.h"
#include "cli/frame/commander.h"
#include "cli/frame/config.h"
#include "cli/frame/frame.h"
#include "lib/base/context.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

// The organisation's key identifier and PEM public key, from GetKeldraInfo.
// The connection and the request are the frame's.
lib::Result<projectmanager::EncryptionDetails> getOrgDefaults(Frame& f);

// One wire Parameter per resolved parameter, with the value member chosen by type.
lib::Result<std::vector<kldr_proto::commander::service::v2::Parameter>> getProtoParameters(
    const projectmanager::ParameterMap& params);

}  // namespace keldra
