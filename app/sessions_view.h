// The live sessions, one row each: who, from where, since when, in which folder, over TLS or
// not, and what each transfers at what rate. It follows the server once a second while it is
// shown, and costs nothing while nobody looks.
#pragma once

#include "app/log_sink.h"
#include "engine/ftp_server.h"

#include <QTableWidget>

#include <cstdint>
#include <deque>
#include <vector>

class QAction;
class QTimer;

class TSessionsTable : public QTableWidget {
    Q_OBJECT

public:
    TSessionsTable(TFtpServer& Server, TLogSink& Log, QWidget* Parent);

    // The context menu's "Verbindung trennen": ends the selected rows' sessions.
    QAction* DisconnectAction;
    // "Adresse sperren": bans the selected rows' addresses for the ban time and ends every
    // session they have.
    QAction* BanAction;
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
    // A transfer's bytes at a refresh.
    struct TSample {
        TFtpClock::time_point At;
        std::int64_t Bytes;
    };
    // What a row showed at the refreshes of the last few seconds, for its rate: bytes arrive in
    // steps of a block, so one second alone would show nothing most of the time.
    struct TRow {
        const TFtpCtrlSocket* Session;
        TFtpClock::time_point ConnectedSince;
        TFtpClock::time_point TransferStart;
        std::int64_t Bytes;
        TFtpClock::time_point At;
        std::deque<TSample> Samples; // oldest first, within the rate's window
    };
    void ShowRow(int Row, TFtpCtrlSocket& Session, const TRow* Before, TRow& Now);
    void SetText(int Row, int Column, const QString& Text);
    std::vector<TFtpCtrlSocket*> SelectedSessions() const;
    void DisconnectSelected();
    void BanSelected();

    TFtpServer& FServer;
    TLogSink& FLog;
    std::vector<TRow> FRows;
};
