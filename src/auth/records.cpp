// The account records as the service sends them and the front end receives them, and the small
// pure rules of the browser sign-in.
#include <re2/re2.h>

#include "auth/auth.h"
#include "core/encoding.h"
#include "core/sha256.h"
#include "core/strings.h"

namespace auth {
namespace {

// An absent ban becomes JSON null, so both ban keys stay in the user's JSON whether or not a ban
// exists.
core::Json BanJson(const std::optional<BanInfo>& b) {
  if (!b) return nullptr;
  return {{"id", b->ID},
          {"reason", b->Reason},
          {"banned_at", b->BannedAt},
          {"banned_until", b->BannedUntil},
          {"banned_by_username", b->BannedByUsername},
          {"active", b->Active}};
}

// Serves both bans of a user: the key picks the field and also names it in the type error. A
// lookup that finds nothing gives an empty optional, not an error, and the first read that fails
// ends the decode, so a half-filled BanInfo is not handed out.
core::Result<std::optional<BanInfo>> DecodeBan(const core::Json& user, std::string_view key) {
  const core::Json* j = core::Member(user, key);
  if (!j) return std::nullopt;
  if (!j->is_object()) return core::Fail(core::FieldTypeError(key, *j, "BanInfo"));
  BanInfo b;
  RETURN_IF_ERROR(core::ReadInt64(*j, "id", b.ID));
  RETURN_IF_ERROR(core::ReadString(*j, "reason", b.Reason));
  RETURN_IF_ERROR(core::ReadString(*j, "banned_at", b.BannedAt));
  RETURN_IF_ERROR(core::ReadString(*j, "banned_until", b.BannedUntil));
  RETURN_IF_ERROR(core::ReadString(*j, "banned_by_username", b.BannedByUsername));
  RETURN_IF_ERROR(core::ReadBool(*j, "active", b.Active));
  return b;
}

}  // namespace

core::Json ToJson(const User& u) {
  core::Json textures = nullptr;
  if (u.MinecraftTextures) {
    textures = {{"has_skin", u.MinecraftTextures->HasSkin},
                {"skin_url", u.MinecraftTextures->SkinURL},
                {"skin_updated_at", u.MinecraftTextures->SkinUpdatedAt}};
  }
  return {{"id", u.ID},
          {"uuid", u.UUID},
          {"username", u.Username},
          {"email", u.Email},
          {"balance", u.Balance},
          {"minecraft_textures", textures},
          {"project_ban", BanJson(u.ProjectBan)},
          {"ecosystem_ban", BanJson(u.EcosystemBan)}};
}

// The fields go into a local User that is returned only once each read has succeeded; one failed
// read fails the whole record.
core::Result<User> DecodeUser(const core::Json& j) {
  if (!j.is_object()) return core::Fail(core::ErrorKind::kProtocol, "user is not a JSON object");
  User u;
  RETURN_IF_ERROR(core::ReadInt64(j, "id", u.ID));
  RETURN_IF_ERROR(core::ReadString(j, "uuid", u.UUID));
  RETURN_IF_ERROR(core::ReadString(j, "username", u.Username));
  RETURN_IF_ERROR(core::ReadString(j, "email", u.Email));
  RETURN_IF_ERROR(core::ReadInt64(j, "balance", u.Balance));
  if (const core::Json* t = core::Member(j, "minecraft_textures")) {
    if (!t->is_object()) return core::Fail(core::FieldTypeError("minecraft_textures", *t, "MinecraftTextureSummary"));
    MinecraftTextureSummary s;
    RETURN_IF_ERROR(core::ReadBool(*t, "has_skin", s.HasSkin));
    RETURN_IF_ERROR(core::ReadString(*t, "skin_url", s.SkinURL));
    RETURN_IF_ERROR(core::ReadString(*t, "skin_updated_at", s.SkinUpdatedAt));
    u.MinecraftTextures = std::move(s);
  }
  u.ProjectBan = TRY(DecodeBan(j, "project_ban"));
  u.EcosystemBan = TRY(DecodeBan(j, "ecosystem_ban"));
  return u;
}

core::Json ToJson(const DeviceStart& s) { return {{"authorization_url", s.AuthorizationURL}, {"expires_in", s.ExpiresIn}}; }

core::Json ToJson(const DevicePoll& p) { return {{"status", p.Status}}; }

std::string SignInSiteFor(std::string_view api_base_url, std::string_view production_origin) {
  static const RE2 kLoopback(R"(^http://(localhost|127\.0\.0\.1):[0-9]+(/.*)?$)");
  if (RE2::FullMatch(core::Trim(api_base_url), kLoopback)) return "http://localhost:3004";
  std::string origin(production_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string CodeChallenge(std::string_view verifier) {
  // The hash goes in as its 32 raw bytes, not as hex text. This is the S256 challenge of PKCE, so
  // another form would no longer match the verifier.
  return core::Base64Encode(core::Sha256Raw(verifier), core::Base64::kURLRaw);
}

}  // namespace auth
