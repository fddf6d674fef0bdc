// Names of the broker's two services and the properties of the requests and
// replies they exchange with every bus: registrations of services and
// subscribers, discover requests and pid verification.
#ifndef KO_CORE_MSGBUS_BROKER_PROTOCOL_H
#define KO_CORE_MSGBUS_BROKER_PROTOCOL_H

#include <cstring>

namespace ko::broker_protocol {

inline constexpr const char *kNameService = "ko.msgbus.name_service.service";
inline constexpr const char *kPubsubService = "ko.msgbus.pubsub_service.service";

inline constexpr const char *kPropServiceName = "prop.key.service_name";
inline constexpr const char *kPropServiceId = "prop.key.service_id";
inline constexpr const char *kPropHostName = "prop.key.host_name";
inline constexpr const char *kPropPid = "prop.key.pid";
inline constexpr const char *kPropProductId = "prop.key.product_id";
inline constexpr const char *kPropSkipResponse = "prop.key.skip_response";
inline constexpr const char *kPropSubscriberTopic = "prop.key.subscriber_topic";
inline constexpr const char *kPropNameServiceRequestType = "prop.key.name_service_request_type";
inline constexpr const char *kPropNameServiceReplyType = "prop.key.name_service_reply_type";
inline constexpr const char *kPropPubsubServiceRequestType = "prop.key.pubsub_service_request_type";
inline constexpr const char *kPropPubsubServiceReplyType = "prop.key.pubsub_service_reply_type";
inline constexpr const char *kPropPeerId = "peer_id";
inline constexpr const char *kPropPeerPid = "prop.key.peer_pid";

inline constexpr const char *kRegisterServiceRequest = "prop.value.register_service_request";
inline constexpr const char *kUnregisterServiceRequest = "prop.value.unregister_service_request";
inline constexpr const char *kRegisterSubscriberRequest = "prop.value.register_subscriber_request";
inline constexpr const char *kUnregisterSubscriberRequest =
    "prop.value.unregister_subscriber_request";
inline constexpr const char *kDiscoverServiceRequest = "prop.value.discover_service_request";
inline constexpr const char *kVerifyPeerPidRequest = "prop.value.verify.service.peer.pid";
// The verdicts of a pid verification, in "prop.key.service_name" of the
// reply: only the first admits the peer.
inline constexpr const char *kVerifiedVerdict = "Verified";
inline constexpr const char *kNotVerifiedVerdict = "Not_Verified";

inline constexpr const char *kLocalHost = "localhost";
inline constexpr const char *kPeerEndTerminationTopic = "ko.msgbus.peer_end_termination";
inline constexpr const char *kResyncTopic = "msgbus.resync.peer_end_termination";

// Whether a reply type names one of the four registration requests.
inline bool is_registration_request_type(const char *type) {
  return type != nullptr && (std::strcmp(type, kRegisterServiceRequest) == 0 ||
                             std::strcmp(type, kUnregisterServiceRequest) == 0 ||
                             std::strcmp(type, kRegisterSubscriberRequest) == 0 ||
                             std::strcmp(type, kUnregisterSubscriberRequest) == 0);
}

}  // namespace ko::broker_protocol

#endif  // KO_CORE_MSGBUS_BROKER_PROTOCOL_H
