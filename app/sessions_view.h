// The live sessions, one row each: who, from where, since when, in which folder, over TLS or
// not, and what each transfers at what rate. It follows the server once a second while it is
// shown, and costs nothing while nobody looks.
#pragma once

#include "engine/ftp_server.h"

#include <QTableWidget>

#include <cstdint>
#include <vector>

class QAction;
class QTimer;

class TSessionsTable : public QTableWidget {
    Q_OBJECT

public:
    TSessionsTable(TFtpServer& Server, QWidget* Parent);

    // The context menu's "Verbindung trennen": ends the selected rows' sessions.
    QAction* DisconnectAction;
    QTimer* RefreshTimer; // runs only while the table is shown
    void Refresh();

protected:
    void showEvent(QShowEvent* Event) override;
    void hideEvent(QHideEvent* Event) override;

private:
    enum TColumn {
        colUser,
        colAddress,
        colSince,
        colFolder,
        colTls,
        colTransfer,
        colBytes,
        colRate,
        colProgress,
        ColumnCount
    };
    // What a row showed at the last refresh, for the rate over the last second.
    struct TRow {
        const TFtpCtrlSocket* Session;
        TFtpClock::time_point ConnectedSince;
        TFtpClock::time_point TransferStart;
        std::int64_t Bytes;
        TFtpClock::time_point At;
    };
    void ShowRow(int Row, TFtpCtrlSocket& Session, const TRow* Before, TRow& Now);
    void SetText(int Row, int Column, const QString& Text);
    void DisconnectSelected();

    TFtpServer& FServer;
    std::vector<TRow> FRows;
};
