#pragma once
// The entry id under which the attestation ledger records that an attestation went to a remote;
// defined beside the ledger's file routines.

#include "varn-core/store/attestation_files.hpp"
