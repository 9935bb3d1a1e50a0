// The master versions from which the catalogue changes form. The master client
// compares the version of the connected master with these (by major, then
// minor, then micro): `master >= kMasterWith...` chooses the newer form.

#pragma once

#include "core/version.h"

// A topology advertiser from this version on is asked for the cluster
// topology; an older one is itself the master of a cluster without HA.
inline constexpr VyrVersion kMasterWithHaTopology{2, 11, 0};
// Registration forms 5 (password) and 6 (Kerberos) instead of 0 and 4.
inline constexpr VyrVersion kMasterWithRegisterClientV5{2, 14, 1};
// Registration forms 8 (password) and 9 (Kerberos), with the host name.
inline constexpr VyrVersion kMasterWithRegisterClientV8{5, 13, 0};
// Closing a file sends cltoma::release; older masters are told nothing.
inline constexpr VyrVersion kMasterWithRelease{2, 11, 3};
// Opening sends cltoma::sharingOpen instead of cltoma::open, and
// cltoma::updateAccess is sent.
inline constexpr VyrVersion kMasterWithSharingOpen{2, 12, 1};
// cltoma::broadcastMetadataChange is sent; older masters have it refused
// locally.
inline constexpr VyrVersion kMasterWithMetadataBroadcast{2, 14, 4};
// The case-insensitive bit of cltoma::lookupPath may be set.
inline constexpr VyrVersion kMasterWithCaseInsensitiveLookup{2, 14, 5};
// cltoma::unlink and cltoma::rmdir instead of their legacy forms.
inline constexpr VyrVersion kMasterWithRemovalAttributes{5, 0, 1};
// cltoma::getQuota may ask for the project owner (owner type 2).
inline constexpr VyrVersion kMasterWithProjectQuota{5, 1, 0};
// cltoma::rename instead of cltoma::renameLegacy.
inline constexpr VyrVersion kMasterWithRenameAttributes{5, 4, 6};
// cltoma::writeChunk and cltoma::writeChunkEnd in version 1 instead of 0.
inline constexpr VyrVersion kMasterWithWriteChunkVersion1{5, 4, 9};
// Lookups from the root of the mount use lookup mode 0 instead of the
// configured mode.
inline constexpr VyrVersion kMasterWithRootLookupMode0{5, 11, 0};
// cltoma::registerClient may refresh a session (version 7) when the master's
// version or the registration flags change.
inline constexpr VyrVersion kMasterWithSessionRefresh{5, 11, 1};
