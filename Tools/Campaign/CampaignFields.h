// quorvel campaign: the report's records described once, field by field,
// and walked both to write their JSON and to read it back (a merge reads
// the shards' reports). A description is a function template that calls
// its walker for every field, in the order the JSON shows them.
#pragma once

#include "CampaignCommand.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <type_traits>

namespace quorvel::campaign {

/// Writes every field a description walks into a JSON object.
class FieldWriter {
public:
  /// Derived false: only the fields a reader reads back (what two records
  /// must share to be the same).
  explicit FieldWriter(nlohmann::ordered_json &J, bool Derived = true) : J_(J), Derived_(Derived) {}

  /// A field read back as written (an enumeration as its code).
  template <typename T> void operator()(const char *Key, const T &V) {
    if constexpr (std::is_enum_v<T>) J_[Key] = int(V);
    else J_[Key] = V;
  }
  /// A field written for the reader of the report only (a name, a count, a text).
  template <typename Fn> void Derived(const char *Key, Fn &&Value) {
    if (Derived_) J_[Key] = Value();
  }
  /// A text that may be missing: "" is written as null.
  void Text(const char *Key, const std::string &V) {
    J_[Key] = V.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(V);
  }
  /// A number whose None (-1 for a row, 0 for a second cut) is written as null.
  template <typename T> void Maybe(const char *Key, const T &V, T None) {
    J_[Key] = V == None ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(V);
  }
  /// A field read back but not part of what makes two campaigns the same
  /// (the files' names: the bytes tell).
  template <typename T> void Label(const char *Key, const T &V) {
    if (Derived_) J_[Key] = V;
  }
  /// A nested object present only when Present (else null).
  template <typename Fn> void MaybeObject(const char *Key, bool Present, Fn &&Fields) {
    if (!Present) {
      J_[Key] = nullptr;
      return;
    }
    Object(Key, std::forward<Fn>(Fields));
  }
  /// Who made an operation: "module" or "caller".
  void Side(const char *Key, const bool &ByModule) { J_[Key] = ByModule ? "module" : "caller"; }
  /// An enumeration by its name; a reader accepts the names of All.
  template <typename E, typename NameFn>
  void Named(const char *Key, const E &V, NameFn &&Name, std::initializer_list<E>, const char *) {
    J_[Key] = Name(V);
  }
  /// A field with a writer and a reader of its own.
  template <typename T, typename WriteFn, typename ReadFn>
  void Custom(const char *Key, const T &V, WriteFn &&Write, ReadFn &&) {
    J_[Key] = Write(V);
  }
  /// A nested object, its fields walked by Fields(walker).
  template <typename Fn> void Object(const char *Key, Fn &&Fields) {
    nlohmann::ordered_json O = nlohmann::ordered_json::object();
    FieldWriter W(O, Derived_);
    Fields(W);
    J_[Key] = std::move(O);
  }

private:
  nlohmann::ordered_json &J_;
  bool Derived_;
};

/// Reads every field a description walks back from a JSON object.
class FieldReader {
public:
  explicit FieldReader(const nlohmann::json &J) : J_(J) {}

  template <typename T> void operator()(const char *Key, T &V) {
    if constexpr (std::is_enum_v<T>) V = T(J_.at(Key).template get<int>());
    else V = J_.at(Key).template get<T>();
  }
  template <typename Fn> void Derived(const char *, Fn &&) {}
  void Text(const char *Key, std::string &V) {
    const auto &E = J_.at(Key);
    V = E.is_null() ? std::string() : E.template get<std::string>();
  }
  template <typename T> void Maybe(const char *Key, T &V, T None) {
    const auto &E = J_.at(Key);
    V = E.is_null() ? None : E.template get<T>();
  }
  template <typename T> void Label(const char *Key, T &V) { V = J_.at(Key).template get<T>(); }
  template <typename Fn> void MaybeObject(const char *Key, bool, Fn &&Fields) {
    if (!J_.at(Key).is_null()) Object(Key, std::forward<Fn>(Fields));
  }
  void Side(const char *Key, bool &ByModule) { ByModule = J_.at(Key).get<std::string>() == "module"; }
  template <typename E, typename NameFn>
  void Named(const char *Key, E &V, NameFn &&Name, std::initializer_list<E> All, const char *What) {
    const std::string Text = J_.at(Key).get<std::string>();
    for (E C : All)
      if (Text == Name(C)) {
        V = C;
        return;
      }
    throw UsageError(std::string("unknown ") + What + " '" + Text + "'");
  }
  template <typename T, typename WriteFn, typename ReadFn>
  void Custom(const char *Key, T &V, WriteFn &&, ReadFn &&Read) {
    V = Read(J_.at(Key));
  }
  template <typename Fn> void Object(const char *Key, Fn &&Fields) {
    FieldReader R(J_.at(Key));
    Fields(R);
  }

private:
  const nlohmann::json &J_;
};

/// The run's heading: the fields that name the campaign (a merge requires
/// them equal in every shard) and the workers it ran with.
template <typename H, typename Walk> void HeadingFields(H &Heading, Walk &&F) {
  F.Label("flash", Heading.Flash);
  F.Label("image", Heading.Image);
  F("flashSha256", Heading.FlashSha256);
  F("imageSha256", Heading.ImageSha256);
  F("flashSize", Heading.FlashSize);
  F("blockSize", Heading.Block);
  F("apWaiting", Heading.ApWaiting);
  F.Derived("jobs", [&] { return Heading.Jobs; });
  F("furtherAttempts", Heading.FurtherAttempts);
  F("fault", Heading.Fault);
  // The failing call's status belongs to flash-error campaigns only.
  F.Text("flashErrorStatus", Heading.Status);
}

inline nlohmann::ordered_json HeadingJson(const Heading &H) {
  nlohmann::ordered_json J = nlohmann::ordered_json::object();
  FieldWriter W(J);
  HeadingFields(H, W);
  return J;
}

/// A heading back from a report (the workers are the reader's to set).
inline Heading HeadingFrom(const nlohmann::json &J) {
  Heading H;
  FieldReader R(J);
  HeadingFields(H, R);
  return H;
}

/// Whether two headings name the same campaign: every field read back equal.
inline bool SameCampaign(const Heading &A, const Heading &B) {
  nlohmann::ordered_json JA = nlohmann::ordered_json::object(), JB = nlohmann::ordered_json::object();
  FieldWriter WA(JA, false), WB(JB, false);
  HeadingFields(A, WA);
  HeadingFields(B, WB);
  return JA == JB;
}

} // namespace quorvel::campaign
