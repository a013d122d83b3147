import QtQuick
import Talvane.Widgets
import Talvane.Views.Models

// The account pages over the shell: the notice centre (400 wide), the
// traffic detail and the password change (450 wide).
Item {
    id: overlay

    AccountSheet {
        objectName: "noticeSheet"
        maxWidth: 400
        shown: Views.notices.shown
        page: Component { NoticePage { onClosed: Views.notices.close() } }
        onBackPressed: Views.notices.close()
    }
    AccountSheet {
        objectName: "trafficDetailSheet"
        shown: Views.trafficDetail.shown
        page: Component { TrafficDetailPage { onClosed: Views.trafficDetail.close() } }
        onBackPressed: Views.trafficDetail.close()
    }
    AccountSheet {
        objectName: "changePasswordSheet"
        shown: Views.changePassword.shown
        page: Component { ChangePasswordPage { onClosed: Views.changePassword.close() } }
        onBackPressed: Views.changePassword.close()
    }
    AccountSheet {
        objectName: "inviteSheet"
        shown: Views.invite.shown
        page: Component { InviteCodePage {} }
        onBackPressed: Views.invite.close()
    }
}
