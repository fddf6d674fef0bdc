/* The whole public interface of the cryptographic boundary. */
#ifndef CIPHERMOD_H
#define CIPHERMOD_H

#include "cr_auth.h"
#include "cr_cipher.h"
#include "cr_item.h"
#include "cr_keystore.h"
#include "cr_lib.h"
#include "cr_req.h"
#include "cr_rkey.h"
#include "cr_sign.h"
#include "cr_types.h"

#endif /* CIPHERMOD_H */
