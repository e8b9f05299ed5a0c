// Prints the current one-time code of the development TOTP secret (or of a secret given as argument).
import { totpCode } from "./totp.ts";
import { TEST_TOTP_SECRET } from "./accounts.ts";

console.log(totpCode(process.argv[2] ?? TEST_TOTP_SECRET));
